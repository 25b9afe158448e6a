/*
 * Keeps JSON key-value files in memory and exposes them to pages through two bridge commands.
 * store_load resolves a path against the data directory that initialize sets, loads the file, and
 * returns an id from the app-wide resource table. Later loads of the same normalized path return
 * that id again. store_get looks the id up and answers with a two-element array [value, exists].
 */
#include "facilities/store.h"

#include "bridge/args.h"
#include "core/paths.h"

#include <fstream>

namespace facilities {

void Store::load() {
    std::ifstream in(m_path);
    // Parsing without exceptions turns malformed JSON into a discarded value, which is not an
    // object and so loads as empty. The file is read before the lock is taken.
    auto parsed = in ? bridge::json::parse(in, nullptr, false) : bridge::json();
    std::lock_guard lock(m_lock);
    m_entries = parsed.is_object() ? std::move(parsed) : bridge::json::object();
}

std::pair<bridge::json, bool> Store::get(std::string const& key) const {
    std::lock_guard lock(m_lock);
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return {nullptr, false};
    return {*it, true};
}

Result<void> StoreFacility::initialize(app::Application& application) {
    // Stores live beside the rules database.
    m_data_dir = LG_TRY(paths::app_config_dir(application.context().identity.identifier));
    return {};
}

Result<std::uint32_t> StoreFacility::load(bridge::ResourceTable& table, std::string const& path) {
    std::filesystem::path p(path);
    auto const resolved = (p.is_absolute() ? p : m_data_dir / p).lexically_normal();
    std::lock_guard lock(m_lock);
    // A remembered id is reused only while the table still holds a Store under it. Otherwise the
    // file is loaded afresh and the registry entry is overwritten with the new id.
    if (auto it = m_registry.find(resolved); it != m_registry.end() && table.get<Store>(it->second))
        return it->second;
    auto store = std::make_shared<Store>(resolved);
    store->load();
    auto const rid = table.add(store);
    m_registry[resolved] = rid;
    return rid;
}

void StoreFacility::register_commands(bridge::Bridge& bridge) {
    bridge.register_command("store_load", [this, &bridge](bridge::Call const& call, bridge::Reply const& reply) {
        bridge::Args args(call.command, call.args);
        auto path = args.required<std::string>("path");
        if (!path) {
            reply.reject(path.error());
            return;
        }
        reply.finish(load(bridge.app_resources(), *path));
    });
    bridge.register_command("store_get", [&bridge](bridge::Call const& call, bridge::Reply const& reply) {
        bridge::Args args(call.command, call.args);
        auto rid = args.required<std::uint32_t>("rid");
        auto key = args.required<std::string>("key");
        if (!rid || !key) {
            reply.reject(!rid ? rid.error() : key.error());
            return;
        }
        auto store = bridge.app_resources().get<Store>(*rid);
        if (!store) {
            reply.reject(store.error());
            return;
        }
        auto [value, exists] = (*store)->get(*key);
        reply.resolve(bridge::json::array({std::move(value), exists}));
    });
}

} // namespace facilities
