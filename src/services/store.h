#pragma once

#include "app/application.h"
#include "services/json_store.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace core {
class WorkerPool;
}

namespace services {

class StoreFacility final : public app::Facility {
  public:
    std::string_view name() const override { return "store"; }
    core::Result<void> initialize(app::Application&) override;
    void register_commands(app::Commands&) override;
    void on_exit(app::Application&) override { save_all(); }

    // Relative paths are taken from here; unless set_allowed_dirs says otherwise, it is also the
    // one folder stores may be in.
    void set_data_dir(std::filesystem::path dir) { m_data_dir = std::move(dir); }
    // The folders store files may be in (the program's own); any other path is refused.
    void set_allowed_dirs(std::vector<std::filesystem::path> dirs) { m_allowed = std::move(dirs); }
    // Where automatic writes run, where changes are announced (without them nothing is written
    // automatically or announced), and the application's table that the commands' handles name
    // stores in (needed before register_commands).
    void attach(core::WorkerPool* workers, app::EventHub* events, bridge::ResourceTable* table = nullptr) {
        m_workers = workers;
        m_events = events;
        m_table = table;
    }

    std::filesystem::path resolve(std::string const& path) const;
    // The handle of the store for this path, loading it at its first use. The options count only
    // for that first load.
    core::Result<std::uint32_t> load(bridge::ResourceTable&, std::string const& path,
                                     StoreOptions const& = {});
    // The handle of a store already loaded for this path.
    std::optional<std::uint32_t> loaded(bridge::ResourceTable&, std::string const& path);
    // Every loaded store, changed or not; failures go to the log.
    void save_all();
    // Tells the pages of a change (the event "store://change").
    void announce(Store const&, StoreChange const&);

  private:
    struct Entry {
        std::uint32_t rid;
        std::shared_ptr<Store> store;
    };
    std::filesystem::path m_data_dir;
    std::vector<std::filesystem::path> m_allowed;
    core::WorkerPool* m_workers{nullptr};
    app::EventHub* m_events{nullptr};
    bridge::ResourceTable* m_table{nullptr};
    std::mutex m_lock;
    std::map<std::filesystem::path, Entry> m_registry;
};

} // namespace services
