/*
 * Keeps a JSON object of entries in memory, backed by one file, with every read and change taken
 * under m_lock. load and reload fill it through read_store_file, which bounds the file's size and
 * nesting; reload also reports how the file differs from memory. set, remove and clear return
 * their changes and restart a steady timer, and write_behind writes the whole object once the wait
 * runs out, while save and close write at once. A generation counter, bumped by each schedule,
 * cancel and close, lets a timer callback that lost a race see that it is stale.
 */
#include "services/json_store.h"

#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace services {
namespace {

// Rounds down to whole MiB: a limit of 3 << 20 bytes reads "larger than 3 MiB", and so does one of
// 3.5 MiB.
std::string const size_limit_text = fmt::format("larger than {} MiB", store_size_limit >> 20);

} // namespace

// The limit is checked on the indented text actually written, the same bound read_store_file reads
// with; dump throws on strings that are not valid UTF-8, which becomes an error here instead of
// escaping.
core::Result<std::string> serialize_store(bridge::json const& entries) {
    try {
        auto text = entries.dump(2);
        if (text.size() > store_size_limit)
            return core::error("Failed to serialize store. The store is " + size_limit_text + ".");
        return text;
    } catch (bridge::json::exception const& e) {
        return core::error(std::string("Failed to serialize store. ") + e.what());
    }
}

core::Result<bridge::json> read_store_file(std::filesystem::path const& path) {
    auto const bytes = LG_TRY(core::read_bounded(path, store_size_limit));
    // Parsed with sorted objects: building insertion-ordered ones key by key is quadratic, and a
    // file with a few hundred thousand keys would hang the load.
    bool too_deep = false;
    nlohmann::json parsed;
    try {
        // The callback sees a container's depth before entering it, so the top object is depth 0:
        // with a limit of 2, {"a":{"b":1}} loads but {"a":{"b":{}}} fails. Returning false only
        // drops the deep value, so too_deep is what fails the whole read.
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
        return core::error(e.what());
    }
    if (too_deep)
        return core::error(fmt::format("the file nests deeper than {} levels", store_depth_limit));
    if (!parsed.is_object())
        return core::error("the file does not hold a JSON object");
    return bridge::json(parsed);
}

Store::Store(std::filesystem::path path, std::optional<asio::any_io_executor> executor,
             StoreOptions const& options)
    : m_path(std::move(path)), m_auto_save(options.auto_save) {
    // Without a timer, schedule does nothing: changes then reach the file only through save or
    // close.
    if (executor && m_auto_save)
        m_timer.emplace(*executor);
}

void Store::load() {
    std::error_code ec;
    // symlink_status counts a dangling link as present, so it is set aside too; a missing file
    // just starts empty.
    bool const present = std::filesystem::exists(std::filesystem::symlink_status(m_path, ec));
    auto entries = read_store_file(m_path);
    // A broken file would be overwritten by the first change, every key in it lost.
    if (!entries && present)
        core::set_aside_unusable(m_path, entries.error());
    std::lock_guard lock(m_lock);
    m_entries = entries ? std::move(*entries) : bridge::json::object();
}

core::Result<std::vector<StoreChange>> Store::reload() {
    // A failed read leaves memory and any waiting write as they were.
    auto fresh = LG_TRY(read_store_file(m_path));
    std::vector<StoreChange> changes;
    std::lock_guard lock(m_lock);
    // Looked up through hashes: a linear find per key would make large stores quadratic.
    std::unordered_map<std::string_view, bridge::json const*> old;
    // The views point into m_entries and fresh, which stay unchanged until the move below.
    // Example: memory {a:1,b:2} and file {a:1,c:3} give c set, then b removed; a gives nothing.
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

// The flag tells a missing key from one stored as null.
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
    // Built before value is moved into the map.
    StoreChange change{key, value, true};
    std::lock_guard lock(m_lock);
    m_entries[key] = std::move(value);
    schedule();
    return change;
}

std::optional<StoreChange> Store::remove(std::string const& key) {
    std::lock_guard lock(m_lock);
    // An absent key changes nothing and schedules no write.
    if (m_entries.erase(key) == 0)
        return std::nullopt;
    schedule();
    return StoreChange{key, nullptr, false};
}

std::vector<StoreChange> Store::clear() {
    std::vector<StoreChange> changes;
    std::lock_guard lock(m_lock);
    for (auto const& [key, _] : m_entries.items())
        changes.push_back({key, nullptr, false});
    m_entries = bridge::json::object();
    if (!changes.empty())
        schedule();
    return changes;
}

// Runs under m_lock, which every caller holds; the timer, generation and pending flag are shared
// with write_behind under that lock.
void Store::schedule() {
    if (m_closed || !m_timer)
        return;
    auto const generation = ++m_generation;
    auto const now = std::chrono::steady_clock::now();
    if (!std::exchange(m_pending, true))
        m_pending_since = now;
    // Restarting the wait drops the earlier one: a burst ends in one write. Steady changes still
    // reach the disk: never later than the longest wait after the first change not yet written.
    auto const longest = std::max<std::chrono::steady_clock::duration>(*m_auto_save, store_longest_wait);
    // With an auto_save of 1 s and a longest wait of 10 s, a change every half second from t=0
    // pushes the deadline to now+1 s until it meets the cap, so the write happens at t=10 s.
    // Taking the max keeps the cap from falling before a single wait.
    m_timer->expires_at(std::min(now + *m_auto_save, m_pending_since + longest));
    // Only a weak pointer is held, so a waiting write does not keep the store alive; a cancelled
    // wait reports an error and does nothing.
    m_timer->async_wait([weak = weak_from_this(), generation](std::error_code const& ec) {
        if (ec)
            return;
        if (auto self = weak.lock())
            self->write_behind(generation);
    });
}

// Expects m_lock held. Returns whether a write was waiting.
bool Store::cancel_pending() {
    ++m_generation;
    if (m_timer)
        m_timer->cancel();
    return std::exchange(m_pending, false);
}

void Store::write_behind(std::uint64_t generation) {
    {
        std::lock_guard lock(m_lock);
        // A wait that was restarted or cancelled after it had already run out.
        if (generation != m_generation || !m_pending)
            return;
        m_pending = false;
    }
    // A failure waits for the next change or the exit; the page hears of it from store_save.
    if (auto r = write(); !r)
        core::logging::warn("store", fmt::format("cannot write {}: {}", m_path.string(), r.error()));
}

core::Result<void> Store::save() {
    {
        std::lock_guard lock(m_lock);
        cancel_pending();
    }
    return write();
}

core::Result<void> Store::write() {
    // Taking the write lock before the snapshot makes concurrent writers reach the disk in the
    // order they read memory, so the file ends with the latest state; m_lock is held only while
    // serializing.
    std::lock_guard writing(m_write_lock);
    std::string bytes;
    {
        std::lock_guard lock(m_lock);
        bytes = LG_TRY(serialize_store(m_entries));
    }
    if (m_path.has_parent_path())
        LG_TRY(core::ensure_dir(m_path.parent_path()));
    if (auto r = core::write_atomically(m_path, bytes); !r)
        return core::error(fmt::format("cannot write {}: {}", m_path.string(), r.error()));
    ++m_writes;
    return {};
}

bool Store::closed() const {
    std::lock_guard lock(m_lock);
    return m_closed;
}

void Store::close() {
    bool pending;
    {
        std::lock_guard lock(m_lock);
        if (m_closed)
            return;
        m_closed = true;
        // Once closed, schedule no longer arms the timer: later changes stay in memory only.
        pending = std::exchange(m_pending, false);
        ++m_generation;
        if (m_timer)
            m_timer->cancel();
    }
    // Nobody is left to ask store_save: a failure can only be logged.
    if (pending)
        if (auto r = write(); !r)
            core::logging::warn("store", fmt::format("cannot write {}: {}", m_path.string(), r.error()));
}

} // namespace services
