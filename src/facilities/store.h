#pragma once

#include "app/application.h"

#include <filesystem>
#include <map>
#include <mutex>

namespace facilities {

// One key-value JSON file held in memory, addressed by the pages through an app-wide resource id.
class Store final : public bridge::Resource {
public:
    explicit Store(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path const& path() const { return m_path; }
    // A missing, unreadable or non-object file loads as empty.
    void load();
    std::pair<bridge::json, bool> get(std::string const& key) const;

private:
    std::filesystem::path m_path;
    mutable std::mutex m_lock;
    bridge::json m_entries = bridge::json::object();
};

class StoreFacility final : public app::Facility {
public:
    std::string_view name() const override { return "store"; }
    Result<void> initialize(app::Application&) override;
    void register_commands(bridge::Bridge&) override;
    void set_data_dir(std::filesystem::path dir) { m_data_dir = std::move(dir); }

    // The handle of the store for this path, loading it at its first use.
    Result<std::uint32_t> load(bridge::ResourceTable&, std::string const& path);

private:
    std::filesystem::path m_data_dir;
    std::mutex m_lock;
    std::map<std::filesystem::path, std::uint32_t> m_registry;
};

} // namespace facilities
