/*
 * Opens SQLite connections with common settings and pools them for one database file. Pool::open
 * opens a first connection to fail early; acquire hands out idle connections as Leases, opens more
 * up to max_connections, or waits. A Lease's destructor returns its connection through release.
 * m_open counts every connection that exists, whether idle, leased or being opened, and close
 * waits until it is zero.
 */
#include "services/sql_pool.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace services::sql {

// Finalizing cached statements first lets sqlite3_close_v2 close at once instead of waiting for
// them.
Connection::~Connection() {
    cache.clear();
    if (db)
        sqlite3_close_v2(db);
}

core::Result<std::unique_ptr<Connection>> open_connection(std::filesystem::path const& path, Guard guard) {
    auto c = std::make_unique<Connection>();
    int const rc = sqlite3_open_v2(path.c_str(), &c->db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open may still yield a handle; returning destroys c, whose destructor closes it.
    if (rc != SQLITE_OK)
        return core::error(
            c->db ? database_error(c->db)
                  : fmt::format("error returned from database: (code: {}) {}", rc, sqlite3_errstr(rc)));
    sqlite3_extended_result_codes(c->db, 1);
    // Waits up to 5 seconds on a lock another connection holds before a statement fails as busy.
    sqlite3_busy_timeout(c->db, 5000);
    // Matching scans the whole rules table: with SQLite's default 2 MB cache, a table just past
    // that size (about 10 000 rules) is read from the file again on every scan.
    if (sqlite3_exec(c->db, "PRAGMA foreign_keys = ON; PRAGMA cache_size = -16384;", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
        return core::error(database_error(c->db));
    if (guard == Guard::Page)
        guard_page_connection(c->db);
    c->opened = c->last_used = std::chrono::steady_clock::now();
    return c;
}

Pool::Lease::~Lease() {
    if (m_conn)
        m_pool->release(std::move(m_conn));
}

core::Result<std::shared_ptr<Pool>> Pool::open(std::filesystem::path path, PoolSettings settings) {
    std::shared_ptr<Pool> pool(new Pool(std::move(path), settings));
    // One connection at once, so a file that cannot be opened fails here.
    auto first = LG_TRY(open_connection(pool->m_path));
    pool->m_idle.push_back(std::move(first));
    pool->m_open = 1;
    return pool;
}

Pool::~Pool() {
    close();
}

// The deadline is fixed once, so wake-ups do not extend it. Idle connections come from the back,
// the most recently released. Stale ones are dropped and uncounted. The count is raised before
// opening without the lock, so concurrent callers cannot pass max_connections. A timeout is
// reported only when nothing freed up.
core::Result<Pool::Lease> Pool::acquire() {
    std::unique_lock lock(m_lock);
    auto const deadline = std::chrono::steady_clock::now() + m_settings.acquire_timeout;
    for (;;) {
        if (m_closed)
            return core::error("attempted to acquire a connection on a closed pool");
        auto const now = std::chrono::steady_clock::now();
        while (!m_idle.empty()) {
            auto c = std::move(m_idle.back());
            m_idle.pop_back();
            // Checked before it is handed out; idle or old connections are replaced.
            bool const stale =
                !m_settings.keep_connections &&
                (now - c->last_used > m_settings.idle_timeout || now - c->opened > m_settings.max_lifetime);
            if (!stale && c->db) {
                c->last_used = now;
                return Lease(shared_from_this(), std::move(c));
            }
            --m_open;
        }
        if (m_open < m_settings.max_connections) {
            ++m_open;
            lock.unlock();
            auto c = open_connection(m_path);
            lock.lock();
            if (!c) {
                --m_open;
                m_changed.notify_all();
                return std::unexpected(c.error());
            }
            return Lease(shared_from_this(), std::move(*c));
        }
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout && m_idle.empty() && !m_closed &&
            m_open >= m_settings.max_connections)
            return core::error("pool timed out while waiting for an open connection");
    }
}

// After close, a returned connection is destroyed and uncounted, which lets close's wait finish.
void Pool::release(std::unique_ptr<Connection> c) {
    std::lock_guard lock(m_lock);
    if (m_closed) {
        c.reset();
        --m_open;
    } else {
        c->last_used = std::chrono::steady_clock::now();
        m_idle.push_back(std::move(c));
    }
    m_changed.notify_all();
}

// Idle connections close at once; leased ones are awaited, so a thread holding a Lease must not
// call this. Each Lease holds the pool's shared_ptr, so the destructor's close finds none leased.
void Pool::close() {
    std::unique_lock lock(m_lock);
    m_closed = true;
    m_open -= m_idle.size();
    m_idle.clear();
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open == 0; });
}

bool Pool::closed() const {
    std::lock_guard lock(m_lock);
    return m_closed;
}

} // namespace services::sql
