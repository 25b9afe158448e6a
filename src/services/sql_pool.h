#pragma once

#include "core/result.h"
#include "services/sql_exec.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

struct sqlite3;

namespace services::sql {

struct Connection {
    sqlite3* db{nullptr};
    StatementCache cache;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point last_used;
    ~Connection();
};

// Opens one connection with the settings every connection gets; a page's statements run on a
// guarded one (guard_page_connection), the program's own set-up on an unguarded one.
enum class Guard { Page, None };
core::Result<std::unique_ptr<Connection>> open_connection(std::filesystem::path const&, Guard = Guard::Page);

// The name that opens a database in memory instead of a file.
inline constexpr char const* in_memory = ":memory:";

struct PoolSettings {
    std::size_t max_connections{10};
    std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
    std::chrono::minutes idle_timeout{10};
    std::chrono::minutes max_lifetime{30};
    // An in-memory database lives as long as its connection: it is never closed for age.
    bool keep_connections{false};
};

// Up to `max_connections` connections to one database file.
class Pool : public std::enable_shared_from_this<Pool> {
  public:
    class Lease {
      public:
        Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> c)
            : m_pool(std::move(pool)), m_conn(std::move(c)) {}
        Lease(Lease&&) = default;
        ~Lease();
        Connection& operator*() { return *m_conn; }
        Connection* operator->() { return m_conn.get(); }

      private:
        std::shared_ptr<Pool> m_pool;
        std::unique_ptr<Connection> m_conn;
    };

    static core::Result<std::shared_ptr<Pool>> open(std::filesystem::path, PoolSettings = {});
    ~Pool();

    core::Result<Lease> acquire();
    // Refuses new work, waits until every connection is back, and closes them all.
    void close();
    bool closed() const;
    std::filesystem::path const& path() const { return m_path; }

  private:
    Pool(std::filesystem::path path, PoolSettings settings) : m_path(std::move(path)), m_settings(settings) {}
    void release(std::unique_ptr<Connection>);

    std::filesystem::path m_path;
    PoolSettings m_settings;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<Connection>> m_idle;
    std::size_t m_open{0};
    bool m_closed{false};
};

} // namespace services::sql
