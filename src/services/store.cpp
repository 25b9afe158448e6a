#include "services/store.h"

#include "bridge/args.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/worker_pool.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace services {
namespace {

std::string const size_limit_text = fmt::format("larger than {} MiB", store_size_limit >> 20);

} // namespace

Result<std::string> serialize_store(bridge::json const& entries) {
    try {
        auto text = entries.dump(2);
        if (text.size() > store_size_limit)
            return error("Failed to serialize store. The store is " + size_limit_text + ".");
        return text;
    } catch (bridge::json::exception const& e) {
        return error(std::string("Failed to serialize store. ") + e.what());
    }
}

Result<bridge::json> read_store_file(std::filesystem::path const& path) {
    auto const bytes = LG_TRY(files::read_bounded(path, store_size_limit));
    // Parsed with sorted objects: building insertion-ordered ones key by key is quadratic, and a
    // file with a few hundred thousand keys would hang the load.
    bool too_deep = false;
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(bytes,
                                       [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
                                           if ((event == nlohmann::json::parse_event_t::object_start ||
                                                event == nlohmann::json::parse_event_t::array_start) &&
                                               depth >= store_depth_limit) {
                                               too_deep = true;
                                               return false;
                                           }
                                           return true;
                                       });
    } catch (nlohmann::json::exception const& e) {
        return error(e.what());
    }
    if (too_deep)
        return error(fmt::format("the file nests deeper than {} levels", store_depth_limit));
    if (!parsed.is_object())
        return error("the file does not hold a JSON object");
    return bridge::json(parsed);
}

Store::Store(std::filesystem::path path, std::optional<asio::any_io_executor> executor,
             StoreOptions const& options)
    : m_path(std::move(path)), m_auto_save(options.auto_save) {
    if (executor && m_auto_save)
        m_timer.emplace(*executor);
}

void Store::load() {
    std::error_code ec;
    bool const present = std::filesystem::exists(std::filesystem::symlink_status(m_path, ec));
    auto entries = read_store_file(m_path);
    // A broken file would be overwritten by the first change, every key in it lost.
    if (!entries && present)
        files::set_aside_unusable(m_path, entries.error());
    std::lock_guard lock(m_lock);
    m_entries = entries ? std::move(*entries) : bridge::json::object();
}

Result<std::vector<StoreChange>> Store::reload() {
    auto fresh = LG_TRY(read_store_file(m_path));
    std::vector<StoreChange> changes;
    std::lock_guard lock(m_lock);
    // Looked up through hashes: a linear find per key would make large stores quadratic.
    std::unordered_map<std::string_view, bridge::json const*> old;
    for (auto const& [key, value] : m_entries.items())
        old.emplace(key, &value);
    std::unordered_set<std::string_view> kept;
    for (auto const& [key, value] : fresh.items()) {
        kept.insert(key);
        auto it = old.find(key);
        if (it == old.end() || *it->second != value)
            changes.push_back({key, value, true});
    }
    for (auto const& [key, _] : m_entries.items())
        if (!kept.contains(key))
            changes.push_back({key, nullptr, false});
    m_entries = std::move(fresh);
    // Memory now matches the file; a write still waiting would only repeat it.
    cancel_pending();
    return changes;
}

std::pair<bridge::json, bool> Store::get(std::string const& key) const {
    std::lock_guard lock(m_lock);
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return {nullptr, false};
    return {*it, true};
}

bool Store::has(std::string const& key) const {
    std::lock_guard lock(m_lock);
    return m_entries.contains(key);
}

std::size_t Store::length() const {
    std::lock_guard lock(m_lock);
    return m_entries.size();
}

bridge::json Store::keys() const {
    std::lock_guard lock(m_lock);
    auto out = bridge::json::array();
    for (auto const& [key, _] : m_entries.items())
        out.push_back(key);
    return out;
}

bridge::json Store::values() const {
    std::lock_guard lock(m_lock);
    auto out = bridge::json::array();
    for (auto const& value : m_entries)
        out.push_back(value);
    return out;
}

bridge::json Store::entries() const {
    std::lock_guard lock(m_lock);
    auto out = bridge::json::array();
    for (auto const& [key, value] : m_entries.items())
        out.push_back(bridge::json::array({key, value}));
    return out;
}

StoreChange Store::set(std::string const& key, bridge::json value) {
    StoreChange change{key, value, true};
    {
        std::lock_guard lock(m_lock);
        m_entries[key] = std::move(value);
    }
    schedule();
    return change;
}

std::optional<StoreChange> Store::remove(std::string const& key) {
    {
        std::lock_guard lock(m_lock);
        if (m_entries.erase(key) == 0)
            return std::nullopt;
    }
    schedule();
    return StoreChange{key, nullptr, false};
}

std::vector<StoreChange> Store::clear() {
    std::vector<StoreChange> changes;
    {
        std::lock_guard lock(m_lock);
        for (auto const& [key, _] : m_entries.items())
            changes.push_back({key, nullptr, false});
        m_entries = bridge::json::object();
    }
    if (!changes.empty())
        schedule();
    return changes;
}

void Store::schedule() {
    std::lock_guard lock(m_timer_lock);
    if (m_closed || !m_timer)
        return;
    auto const generation = ++m_generation;
    auto const now = std::chrono::steady_clock::now();
    if (!std::exchange(m_pending, true))
        m_pending_since = now;
    // Restarting the wait drops the earlier one: a burst ends in one write. Steady changes still
    // reach the disk: never later than the longest wait after the first change not yet written.
    auto const longest = std::max<std::chrono::steady_clock::duration>(*m_auto_save, store_longest_wait);
    m_timer->expires_at(std::min(now + *m_auto_save, m_pending_since + longest));
    m_timer->async_wait([weak = weak_from_this(), generation](std::error_code const& ec) {
        if (ec)
            return;
        if (auto self = weak.lock())
            self->write_behind(generation);
    });
}

bool Store::cancel_pending() {
    std::lock_guard lock(m_timer_lock);
    ++m_generation;
    if (m_timer)
        m_timer->cancel();
    return std::exchange(m_pending, false);
}

void Store::write_behind(std::uint64_t generation) {
    {
        std::lock_guard lock(m_timer_lock);
        // A wait that was restarted or cancelled after it had already run out.
        if (generation != m_generation || !m_pending)
            return;
        m_pending = false;
    }
    // A failure waits for the next change or the exit; the page hears of it from store_save.
    if (auto r = write(); !r)
        logging::warn("store", fmt::format("cannot write {}: {}", m_path.string(), r.error()));
}

Result<void> Store::save() {
    cancel_pending();
    return write();
}

Result<void> Store::write() {
    std::lock_guard writing(m_write_lock);
    std::string bytes;
    {
        std::lock_guard lock(m_lock);
        bytes = LG_TRY(serialize_store(m_entries));
    }
    if (m_path.has_parent_path())
        LG_TRY(paths::ensure_dir(m_path.parent_path()));
    if (auto r = files::write_atomically(m_path, bytes); !r)
        return error(fmt::format("cannot write {}: {}", m_path.string(), r.error()));
    ++m_writes;
    return {};
}

bool Store::closed() const {
    std::lock_guard lock(m_timer_lock);
    return m_closed;
}

void Store::close() {
    bool pending;
    {
        std::lock_guard lock(m_timer_lock);
        if (m_closed)
            return;
        m_closed = true;
        pending = std::exchange(m_pending, false);
        ++m_generation;
        if (m_timer)
            m_timer->cancel();
    }
    if (pending)
        (void)write();
}

Result<void> StoreFacility::initialize(app::Application& application) {
    // Stores live beside the rules database.
    m_data_dir = LG_TRY(paths::app_config_dir(application.context().identity.identifier));
    m_allowed = paths::own_dirs(application.context().identity.identifier);
    attach(&application.workers(), &application.events());
    return {};
}

std::filesystem::path StoreFacility::resolve(std::string const& path) const {
    std::filesystem::path p(path);
    return (p.is_absolute() ? p : m_data_dir / p).lexically_normal();
}

namespace {

// The registry's handle when the table still holds that very store.
std::optional<std::uint32_t> live_handle(bridge::ResourceTable const& table, std::uint32_t rid,
                                         std::shared_ptr<Store> const& store) {
    auto held = table.get<Store>(rid);
    if (held && *held == store)
        return rid;
    return std::nullopt;
}

} // namespace

Result<std::uint32_t> StoreFacility::load(bridge::ResourceTable& table, std::string const& path,
                                          StoreOptions const& options) {
    auto const resolved = resolve(path);
    if (auto inside = paths::confine(resolved, m_allowed.empty() ? std::span(&m_data_dir, 1) : m_allowed); !inside)
        return error("cannot load the store: " + inside.error());
    auto registered = [&]() -> std::optional<std::uint32_t> {
        auto it = m_registry.find(resolved);
        return it == m_registry.end() ? std::nullopt : live_handle(table, it->second.rid, it->second.store);
    };
    {
        std::lock_guard lock(m_lock);
        if (auto rid = registered())
            return *rid;
    }
    std::optional<asio::any_io_executor> executor;
    if (m_workers)
        executor.emplace(m_workers->executor().get_executor());
    auto store = std::make_shared<Store>(resolved, executor, options);
    // Read outside the registry lock: a large file must not hold up the other stores.
    if (!options.create_new)
        store->load();
    std::lock_guard lock(m_lock);
    if (auto rid = registered()) // loaded meanwhile by another call
        return *rid;
    auto const rid = table.add(store);
    m_registry[resolved] = Entry{rid, std::move(store)};
    return rid;
}

std::optional<std::uint32_t> StoreFacility::loaded(bridge::ResourceTable& table, std::string const& path) {
    auto const resolved = resolve(path);
    std::lock_guard lock(m_lock);
    auto it = m_registry.find(resolved);
    return it == m_registry.end() ? std::nullopt : live_handle(table, it->second.rid, it->second.store);
}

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
            logging::error("store",
                           "failed to save store " + store->path().string() + " with error " + r.error());
    }
}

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
Result<StoreOptions> load_options(bridge::Args const& args) {
    StoreOptions options;
    if (auto delay = LG_TRY(args.optional<bridge::json>("autoSave"))) {
        if (delay->is_boolean()) {
            if (!delay->get<bool>())
                options.auto_save.reset();
        } else if (auto ms = bridge::Decoder<std::uint32_t>::decode(*delay)) {
            options.auto_save = std::chrono::milliseconds(*ms);
        } else {
            return error(args.invalid("autoSave", "invalid type: " + bridge::describe(*delay) +
                                                      ", expected milliseconds (u32) or a boolean"));
        }
    }
    options.create_new = LG_TRY(args.optional<bool>("createNew")).value_or(false);
    for (char const* key : {"serializer", "deserializer"})
        if (auto format = LG_TRY(args.optional<std::string>(key)); format && *format != "json")
            return error(args.invalid(key, "unknown format `" + *format + "`, stores are JSON only"));
    return options;
}

} // namespace

void StoreFacility::register_commands(app::Commands& commands) {
    auto& bridge = commands.bridge();
    auto& table = bridge.app_resources();
    // File work goes to the workers; everything else is answered from memory on the caller's thread.
    auto run = [this](bool file_work, std::function<void()> task) {
        if (file_work && m_workers)
            m_workers->post(std::move(task));
        else
            task();
    };
    using Body = std::function<Result<bridge::json>(Store&, bridge::Args const&)>;
    auto command = [&](std::string name, bool file_work, Body body) {
        bridge.register_command(std::move(name), [&table, run, file_work, body = std::move(body)](
                                                     bridge::Call const& call, bridge::Reply const& reply) {
            run(file_work, [&table, body, call, reply] {
                bridge::Args args(call.command, call.args);
                auto rid = args.required<std::uint32_t>("rid");
                if (!rid)
                    return reply.reject(rid.error());
                auto store = table.get<Store>(*rid);
                if (!store)
                    return reply.reject(store.error());
                reply.finish(body(**store, args));
            });
        });
    };

    bridge.register_command("store_load",
                            [this, &table, run](bridge::Call const& call, bridge::Reply const& reply) {
                                run(true, [this, &table, call, reply] {
                                    bridge::Args args(call.command, call.args);
                                    auto path = args.required<std::string>("path");
                                    if (!path)
                                        return reply.reject(path.error());
                                    auto options = load_options(args);
                                    if (!options)
                                        return reply.reject(options.error());
                                    reply.finish(load(table, *path, *options));
                                });
                            });
    bridge.register_command("store_get_store",
                            [this, &table](bridge::Call const& call, bridge::Reply const& reply) {
                                bridge::Args args(call.command, call.args);
                                auto path = args.required<std::string>("path");
                                if (!path)
                                    return reply.reject(path.error());
                                auto rid = loaded(table, *path);
                                reply.resolve(rid ? bridge::json(*rid) : bridge::json(nullptr));
                            });

    command("store_get", false, [](Store& store, bridge::Args const& args) -> Result<bridge::json> {
        auto [value, exists] = store.get(LG_TRY(args.required<std::string>("key")));
        return bridge::json::array({std::move(value), exists});
    });
    command("store_has", false, [](Store& store, bridge::Args const& args) -> Result<bridge::json> {
        return store.has(LG_TRY(args.required<std::string>("key")));
    });
    command("store_set", false, [this](Store& store, bridge::Args const& args) -> Result<bridge::json> {
        auto key = LG_TRY(args.required<std::string>("key"));
        auto value = LG_TRY(args.required<bridge::json>("value"));
        announce(store, store.set(key, std::move(value)));
        return nullptr;
    });
    command("store_delete", false, [this](Store& store, bridge::Args const& args) -> Result<bridge::json> {
        auto change = store.remove(LG_TRY(args.required<std::string>("key")));
        if (change)
            announce(store, *change);
        return change.has_value();
    });
    // Stores here have no defaults, so a reset empties the store as a clear does.
    for (char const* name : {"store_clear", "store_reset"})
        command(name, false, [this](Store& store, bridge::Args const&) -> Result<bridge::json> {
            for (auto const& change : store.clear())
                announce(store, change);
            return nullptr;
        });
    command("store_keys", false,
            [](Store& store, bridge::Args const&) -> Result<bridge::json> { return store.keys(); });
    command("store_values", false,
            [](Store& store, bridge::Args const&) -> Result<bridge::json> { return store.values(); });
    command("store_entries", false,
            [](Store& store, bridge::Args const&) -> Result<bridge::json> { return store.entries(); });
    command("store_length", false,
            [](Store& store, bridge::Args const&) -> Result<bridge::json> { return store.length(); });
    command("store_reload", true, [this](Store& store, bridge::Args const&) -> Result<bridge::json> {
        for (auto const& change : LG_TRY(store.reload()))
            announce(store, change);
        return nullptr;
    });
    command("store_save", true, [](Store& store, bridge::Args const&) -> Result<bridge::json> {
        LG_TRY(store.save());
        return nullptr;
    });
}

} // namespace services
