#include "services/store.h"

#include "bridge/args.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/worker_pool.h"

#include <fmt/format.h>

#include <functional>

namespace services {

// Takes the data folder and allowed folders from the application's identifier and attaches its
// workers, events and resource table.
core::Result<void> StoreFacility::initialize(app::Application& application) {
    // Stores live beside the rules database.
    m_data_dir = LG_TRY(core::app_config_dir(application.context().identity.identifier));
    m_allowed = core::own_dirs(application.context().identity.identifier);
    attach(&application.workers(), &application.events(), &application.bridge().app_resources());
    return {};
}

// lexically_normal folds "a/../b.json" into data_dir/b.json, so spellings of one path share a
// registry key; symbolic links are not followed.
std::filesystem::path StoreFacility::resolve(std::string const& path) const {
    std::filesystem::path p(path);
    return (p.is_absolute() ? p : m_data_dir / p).lexically_normal();
}

namespace {

// The registry's handle when the table still holds that very store.
std::optional<std::uint32_t> live_handle(bridge::ResourceTable const& table, std::uint32_t rid,
                                         std::shared_ptr<Store> const& store) {
    // The table may have dropped the store or given its handle to another resource, so the stored
    // pointer is compared with the table's.
    auto held = table.get<Store>(rid);
    if (held && *held == store)
        return rid;
    return std::nullopt;
}

} // namespace

core::Result<std::uint32_t> StoreFacility::load(bridge::ResourceTable& table, std::string const& path,
                                                StoreOptions const& options) {
    auto const resolved = resolve(path);
    // With no allowed folders set, the data folder alone is allowed.
    if (auto inside = core::confine(resolved, m_allowed.empty() ? std::span(&m_data_dir, 1) : m_allowed);
        !inside)
        return core::error("cannot load the store: " + inside.error());
    // Must run with m_lock held.
    auto registered = [&]() -> std::optional<std::uint32_t> {
        auto it = m_registry.find(resolved);
        return it == m_registry.end() ? std::nullopt : live_handle(table, it->second.rid, it->second.store);
    };
    {
        std::lock_guard lock(m_lock);
        if (auto rid = registered())
            return *rid;
    }
    // Without workers the store gets no executor.
    std::optional<asio::any_io_executor> executor;
    if (m_workers)
        executor.emplace(m_workers->executor().get_executor());
    auto store = std::make_shared<Store>(resolved, executor, options);
    // Read outside the registry lock: a large file must not hold up the other stores.
    if (!options.create_new)
        store->load();
    // Two calls loading one new path can both read it; the later one drops its copy and returns
    // the first handle. An entry whose handle is no longer live is replaced.
    std::lock_guard lock(m_lock);
    if (auto rid = registered()) // loaded meanwhile by another call
        return *rid;
    auto const rid = table.add(store);
    m_registry[resolved] = Entry{rid, std::move(store)};
    return rid;
}

// Looks up only; never loads.
std::optional<std::uint32_t> StoreFacility::loaded(bridge::ResourceTable& table, std::string const& path) {
    auto const resolved = resolve(path);
    std::lock_guard lock(m_lock);
    auto it = m_registry.find(resolved);
    return it == m_registry.end() ? std::nullopt : live_handle(table, it->second.rid, it->second.store);
}

// Pointers are copied under the lock and saved without it, so slow writes do not block load or
// announce. Closed stores are skipped; one failure does not stop the others.
void StoreFacility::save_all() {
    std::vector<std::shared_ptr<Store>> stores;
    {
        std::lock_guard lock(m_lock);
        for (auto const& [_, entry] : m_registry)
            stores.push_back(entry.store);
    }
    for (auto const& store : stores) {
        if (store->closed())
            continue;
        if (auto r = store->save(); !r)
            core::logging::error("store", "failed to save store " + store->path().string() + " with error " +
                                              r.error());
    }
}

// resourceId stays null when the registry's entry for this path is another store, for example one
// reloaded later; stores are compared by address.
void StoreFacility::announce(Store const& store, StoreChange const& change) {
    if (!m_events)
        return;
    bridge::json rid = nullptr;
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_registry.find(store.path());
            it != m_registry.end() && it->second.store.get() == &store)
            rid = it->second.rid;
    }
    bridge::json payload = bridge::json::object();
    payload["path"] = store.path().string();
    payload["resourceId"] = std::move(rid);
    payload["key"] = change.key;
    payload["value"] = change.value;
    payload["exists"] = change.exists;
    m_events->emit("store://change", payload);
}

namespace {

// store_load's options, which the pages never send:
//   autoSave: milliseconds to wait after the last change before writing (default 100; steady
//             changes are written at least every store_longest_wait), or false for no automatic
//             writing;
//   createNew: true to start empty without reading the file (it is replaced by the next write);
//   serializer, deserializer: the file format's name; only "json" exists.
core::Result<StoreOptions> load_options(bridge::Args const& args) {
    // autoSave true keeps the default, false turns writing off, and a number sets the delay: 250
    // waits 250 ms. Any other value is an error.
    StoreOptions options;
    if (auto delay = LG_TRY(args.optional<bridge::json>("autoSave"))) {
        if (delay->is_boolean()) {
            if (!delay->get<bool>())
                options.auto_save.reset();
        } else if (auto ms = bridge::Decoder<std::uint32_t>::decode(*delay)) {
            options.auto_save = std::chrono::milliseconds(*ms);
        } else {
            return core::error(args.invalid("autoSave", "invalid type: " + bridge::describe(*delay) +
                                                            ", expected milliseconds (u32) or a boolean"));
        }
    }
    options.create_new = LG_TRY(args.optional<bool>("createNew")).value_or(false);
    for (char const* key : {"serializer", "deserializer"})
        if (auto format = LG_TRY(args.optional<std::string>(key)); format && *format != "json")
            return core::error(args.invalid(key, "unknown format `" + *format + "`, stores are JSON only"));
    return options;
}

} // namespace

void StoreFacility::register_commands(app::Commands& commands) {
    // The commands keep a reference to this table, so attach must have set it and it must outlive
    // them.
    auto& table = *m_table;
    // Reading and writing the file go to the workers; everything else is answered from memory.
    using Body = std::function<core::Result<bridge::json>(Store&, bridge::Args const&)>;
    // Every such command reads "rid" and fails when it is missing or names no Store.
    auto command = [&](std::string name, app::On on, Body body) {
        commands.add(std::move(name), on,
                     [&table, body = std::move(body)](
                         bridge::Call const&, bridge::Args const& args) -> core::Result<bridge::json> {
                         auto const rid = LG_TRY(args.required<std::uint32_t>("rid"));
                         auto const store = LG_TRY(table.get<Store>(rid));
                         return body(*store, args);
                     });
    };

    // Runs on the workers because it may read the file.
    commands.add(
        "store_load", app::On::Workers,
        [this, &table](bridge::Call const&, bridge::Args const& args) -> core::Result<std::uint32_t> {
            auto const path = LG_TRY(args.required<std::string>("path"));
            return load(table, path, LG_TRY(load_options(args)));
        });
    // Answers null instead of loading.
    commands.add("store_get_store", app::On::Main,
                 [this, &table](bridge::Call const&, bridge::Args const& args) -> core::Result<bridge::json> {
                     auto const rid = loaded(table, LG_TRY(args.required<std::string>("path")));
                     return rid ? bridge::json(*rid) : bridge::json(nullptr);
                 });

    // The exists flag tells a stored null from a missing key.
    command("store_get", app::On::Main,
            [](Store& store, bridge::Args const& args) -> core::Result<bridge::json> {
                auto [value, exists] = store.get(LG_TRY(args.required<std::string>("key")));
                return bridge::json::array({std::move(value), exists});
            });
    command("store_has", app::On::Main,
            [](Store& store, bridge::Args const& args) -> core::Result<bridge::json> {
                return store.has(LG_TRY(args.required<std::string>("key")));
            });
    // Each set is announced, whether or not the value differs.
    command("store_set", app::On::Main,
            [this](Store& store, bridge::Args const& args) -> core::Result<bridge::json> {
                auto key = LG_TRY(args.required<std::string>("key"));
                auto value = LG_TRY(args.required<bridge::json>("value"));
                announce(store, store.set(key, std::move(value)));
                return nullptr;
            });
    command("store_delete", app::On::Main,
            [this](Store& store, bridge::Args const& args) -> core::Result<bridge::json> {
                // Only an existing key is announced; the page gets whether one was removed.
                auto change = store.remove(LG_TRY(args.required<std::string>("key")));
                if (change)
                    announce(store, *change);
                return change.has_value();
            });
    // Stores here have no defaults, so a reset empties the store as a clear does.
    for (char const* name : {"store_clear", "store_reset"})
        command(name, app::On::Main, [this](Store& store, bridge::Args const&) -> core::Result<bridge::json> {
            // One announcement per key the clear removed.
            for (auto const& change : store.clear())
                announce(store, change);
            return nullptr;
        });
    command("store_keys", app::On::Main,
            [](Store& store, bridge::Args const&) -> core::Result<bridge::json> { return store.keys(); });
    command("store_values", app::On::Main,
            [](Store& store, bridge::Args const&) -> core::Result<bridge::json> { return store.values(); });
    command("store_entries", app::On::Main,
            [](Store& store, bridge::Args const&) -> core::Result<bridge::json> { return store.entries(); });
    command("store_length", app::On::Main,
            [](Store& store, bridge::Args const&) -> core::Result<bridge::json> { return store.length(); });
    command("store_reload", app::On::Workers,
            [this](Store& store, bridge::Args const&) -> core::Result<bridge::json> {
                // Announces each change the reload reports; a failed read reaches the page as an
                // error.
                for (auto const& change : LG_TRY(store.reload()))
                    announce(store, change);
                return nullptr;
            });
    command("store_save", app::On::Workers,
            [](Store& store, bridge::Args const&) -> core::Result<bridge::json> {
                // A failed write is returned to the page rather than logged.
                LG_TRY(store.save());
                return nullptr;
            });
}

} // namespace services
