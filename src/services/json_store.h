#pragma once

// A store: one key-value JSON file held in memory, its file format, and the writes that keep the
// file behind the memory by no more than a short wait.

#include "bridge/bridge.h"
#include "core/result.h"

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace services {

// Files beyond this are not read (they load as empty) and stores beyond it are not written, so
// whatever is written can be read back.
inline constexpr std::size_t store_size_limit = 8u << 20;
// Deeper files load as empty: writing them back would recurse that deep.
inline constexpr int store_depth_limit = 512;

// The store's entries as a file: two-blank pretty JSON, "{}" when empty, no final line feed.
core::Result<std::string> serialize_store(bridge::json const& entries);
// The entries of the file, or why there are none.
core::Result<bridge::json> read_store_file(std::filesystem::path const&);

// However steady the changes, the file is never further behind than this (or the store's own
// wait, when that is longer).
inline constexpr std::chrono::milliseconds store_longest_wait{1000};

struct StoreOptions {
    // Wait after the last change before the file is written, and at most the longer of it and
    // store_longest_wait after the first unwritten one; none: only store_save and exit write.
    std::optional<std::chrono::milliseconds> auto_save{std::chrono::milliseconds(100)};
    bool create_new{false}; // start empty without reading the file
};

// One entry as it stands after a change; value is null when the entry is gone.
struct StoreChange {
    std::string key;
    bridge::json value;
    bool exists;
};

// One key-value JSON file held in memory, addressed by the pages through an app-wide resource id.
class Store final : public bridge::Resource, public std::enable_shared_from_this<Store> {
  public:
    // Without an executor nothing is written automatically.
    Store(std::filesystem::path path, std::optional<asio::any_io_executor> executor,
          StoreOptions const& options);
    std::filesystem::path const& path() const { return m_path; }

    // A missing, unreadable, oversized or non-object file loads as empty.
    void load();
    // Replaces the entries with the file's; on failure the entries stay as they are.
    core::Result<std::vector<StoreChange>> reload();

    std::pair<bridge::json, bool> get(std::string const& key) const;
    bool has(std::string const& key) const;
    std::size_t length() const;
    bridge::json keys() const;
    bridge::json values() const;
    bridge::json entries() const; // [[key, value], ...]

    // Each change schedules the automatic write.
    StoreChange set(std::string const& key, bridge::json value);
    std::optional<StoreChange> remove(std::string const& key);
    std::vector<StoreChange> clear();

    // Cancels a pending automatic write and writes now.
    core::Result<void> save();
    // Successful writes of the file so far.
    std::size_t writes() const { return m_writes.load(); }
    bool closed() const;

    // Released: no more automatic writes; a pending one is done now.
    void close() override;

  private:
    // These two expect m_lock held.
    void schedule();
    bool cancel_pending(); // true when a write was pending
    void write_behind(std::uint64_t generation);
    core::Result<void> write();

    // Two locks, each for one thing. The page's reads and changes come from the main thread, the
    // writes and reloads from the workers, the exit's save and close from wherever the store is
    // let go. m_lock is the memory: entries and the pending write, never held across the disk, so
    // the main thread never waits for a write. m_write_lock is the file's one writer: writes go one
    // at a time, each taking the entries after the last finished. (A sequence on the workers would
    // do for it if every caller could answer later; save() at exit and close() cannot.)
    std::filesystem::path const m_path;
    mutable std::mutex m_lock;
    bridge::json m_entries = bridge::json::object();
    std::optional<std::chrono::milliseconds> const m_auto_save;
    std::optional<asio::steady_timer> m_timer;
    std::uint64_t m_generation{0}; // bumped by every schedule and cancel; a stale wake-up does nothing
    bool m_pending{false};
    std::chrono::steady_clock::time_point m_pending_since; // the first change not yet written
    bool m_closed{false};

    std::mutex m_write_lock;
    std::atomic<std::size_t> m_writes{0};
};

} // namespace services
