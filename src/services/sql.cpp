/*
 * Opens SQLite databases named by "sqlite:" connection strings, brings each up to date with its
 * pending migrations on first load, and runs page statements against a registry of connection
 * pools. load resolves and confines the path, sets a new file to WAL mode, opens a pool, runs the
 * migrations taken once from m_pending, then swaps the pool into m_registry and closes any pool it
 * replaced. Statement commands hold the registry lock shared while they lease a connection and
 * run; load, load_in_memory and close_all take it exclusively. run_migrations keeps a ledger table
 * and stops on a row marked failed, on an applied version missing from the list, or on changed
 * SQL.
 */
#include "services/sql.h"

#include "bridge/args.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/worker_pool.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <chrono>
#include <set>

namespace services {

// Only the text before the first colon is the scheme and it must be exactly "sqlite"; the rest is
// the path, so "sqlite:data/app.db" becomes config_dir/"data/app.db" while an absolute path is
// kept as written.
core::Result<std::filesystem::path> resolve_connection(std::string_view connection,
                                                       std::filesystem::path const& config_dir) {
    auto colon = connection.find(':');
    if (colon == std::string_view::npos || connection.substr(0, colon) != "sqlite")
        return core::error(fmt::format("invalid connection url: {}", connection));
    std::filesystem::path path(connection.substr(colon + 1));
    // Checked before the absolute test so the in-memory name is never joined onto config_dir.
    if (path == sql::in_memory)
        return path;
    return path.is_absolute() ? path : config_dir / path;
}

namespace {

// The digest is the checksum kept in the ledger and compared on later runs; the buffer is sized
// for any digest, then cut to the size EVP_Digest reports (48 bytes for SHA-384).
std::vector<std::uint8_t> sha384(std::string_view text) {
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha384(), nullptr);
    digest.resize(size);
    return digest;
}

// A statement that either finishes or names SQLite's error; for the ledger's few statements.
struct Statement {
    sqlite3_stmt* stmt{nullptr};
    Statement() = default;
    // The source is left null so only one object finalizes the handle; copying is deleted for the
    // same reason, and finalizing null does nothing.
    Statement(Statement&& other) noexcept : stmt(std::exchange(other.stmt, nullptr)) {}
    Statement(Statement const&) = delete;
    ~Statement() { sqlite3_finalize(stmt); }
};

// Runs every statement in the text with no row callback; the error carries SQLite's message for
// the connection.
core::Result<void> exec(sqlite3* db, char const* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return core::error(sql::database_error(db));
    return {};
}

// Length -1 reads up to the terminating NUL; on failure the Statement's destructor finalizes
// whatever handle it holds.
core::Result<Statement> prepare(sqlite3* db, char const* sql) {
    Statement s;
    if (sqlite3_prepare_v2(db, sql, -1, &s.stmt, nullptr) != SQLITE_OK)
        return core::error(sql::database_error(db));
    return s;
}

// apply writes each row with success TRUE and execution_time -1, then fills in the time;
// run_migrations refuses to start while any row reads false.
constexpr char const* create_ledger = "CREATE TABLE IF NOT EXISTS _schema_migrations (\n"
                                      "    version BIGINT PRIMARY KEY,\n"
                                      "    description TEXT NOT NULL,\n"
                                      "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                                      "    success BOOLEAN NOT NULL,\n"
                                      "    checksum BLOB NOT NULL,\n"
                                      "    execution_time BIGINT NOT NULL\n"
                                      ");";

// The migration's SQL and its ledger row share one transaction, so a failure in either rolls both
// back and the version stays unapplied.
core::Result<void> apply(sqlite3* db, Migration const& m, std::vector<std::uint8_t> const& checksum) {
    auto const started = std::chrono::steady_clock::now();
    // Every failure before COMMIT goes through here: it rolls back, ignoring the rollback's own
    // result, and prefixes the version, e.g. "while executing migration 3: ...".
    auto failed = [&](std::string const& why) -> core::Result<void> {
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        return core::error(fmt::format("while executing migration {}: {}", m.version, why));
    };
    if (auto r = exec(db, "BEGIN;"); !r)
        return failed(r.error());
    if (auto r = exec(db, m.sql.c_str()); !r)
        return failed(r.error());
    {
        // The enclosing block finalizes this statement before COMMIT runs.
        auto insert = prepare(db, "INSERT INTO _schema_migrations (version, description, success, checksum, "
                                  "execution_time) VALUES (?1, ?2, TRUE, ?3, -1)");
        if (!insert)
            return failed(insert.error());
        sqlite3_bind_int64(insert->stmt, 1, m.version);
        // SQLITE_TRANSIENT makes SQLite copy the text and the blob at bind time.
        sqlite3_bind_text(insert->stmt, 2, m.description.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert->stmt, 3, checksum.data(), static_cast<int>(checksum.size()),
                          SQLITE_TRANSIENT);
        if (sqlite3_step(insert->stmt) != SQLITE_DONE)
            return failed(sql::database_error(db));
    }
    if (auto r = exec(db, "COMMIT;"); !r)
        return failed(r.error());
    // Measured from before BEGIN to after COMMIT, in nanoseconds.
    auto const elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
            .count();
    // This update runs after the commit, outside the transaction: if it fails, the migration stays
    // applied with execution_time -1 and the error is still returned.
    auto update = LG_TRY(prepare(db, "UPDATE _schema_migrations SET execution_time = ?1 WHERE version = ?2"));
    sqlite3_bind_int64(update.stmt, 1, elapsed);
    sqlite3_bind_int64(update.stmt, 2, m.version);
    if (sqlite3_step(update.stmt) != SQLITE_DONE)
        return core::error(sql::database_error(db));
    return {};
}

} // namespace

// Only Up migrations count, and they are applied in the list's order, not sorted by version: a
// list of [2, 1] runs 2 first. Each one commits on its own, so a failure at the third leaves the
// first two recorded.
core::Result<void> run_migrations(sqlite3* db, std::vector<Migration> const& list) {
    LG_TRY(exec(db, create_ledger));
    {
        // LIMIT 1 reports only the lowest failed version.
        auto dirty = LG_TRY(
            prepare(db, "SELECT version FROM _schema_migrations WHERE success = false ORDER BY version "
                        "LIMIT 1"));
        if (sqlite3_step(dirty.stmt) == SQLITE_ROW)
            return core::error(fmt::format("migration {} is partially applied; fix and remove row from "
                                           "`_schema_migrations` table",
                                           sqlite3_column_int64(dirty.stmt, 0)));
    }
    std::map<std::int64_t, std::vector<std::uint8_t>> applied;
    {
        auto rows = LG_TRY(prepare(db, "SELECT version, checksum FROM _schema_migrations ORDER BY version"));
        int rc;
        while ((rc = sqlite3_step(rows.stmt)) == SQLITE_ROW) {
            // A zero-length blob comes back as a null pointer; the range p to p + 0 then builds an
            // empty checksum.
            auto const* p = static_cast<std::uint8_t const*>(sqlite3_column_blob(rows.stmt, 1));
            applied[sqlite3_column_int64(rows.stmt, 0)] =
                std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(rows.stmt, 1));
        }
        // The loop also stops on an error, which this check tells apart from a normal end.
        if (rc != SQLITE_DONE)
            return core::error(sql::database_error(db));
    }
    // A version present in the list only as a Down migration is not known, so an applied row for
    // it is reported missing.
    std::set<std::int64_t> known;
    for (auto const& m : list)
        if (m.kind == MigrationKind::Up)
            known.insert(m.version);
    for (auto const& [version, _] : applied)
        if (!known.contains(version))
            return core::error(fmt::format(
                "migration {} was previously applied but is missing in the resolved migrations", version));
    for (auto const& m : list) {
        if (m.kind != MigrationKind::Up)
            continue;
        auto const checksum = sha384(m.sql);
        // Already applied with the same SQL is skipped; different SQL stops the run before any
        // later migration is applied.
        if (auto it = applied.find(m.version); it != applied.end()) {
            if (it->second != checksum)
                return core::error(
                    fmt::format("migration {} was previously applied but has been modified", m.version));
            continue;
        }
        LG_TRY(apply(db, m, checksum));
    }
    return {};
}

SqlFacility::~SqlFacility() {
    close_all();
}

// 3046000 is SQLite's version number for 3.46.0. Each preloaded connection is loaded in turn and
// the first failure ends initialization, naming the resolved file when the string resolves.
core::Result<void> SqlFacility::initialize(app::Application& application) {
    // Debian's own SQLite is older than the JSON functions the rules table relies on.
    if (sqlite3_libversion_number() < 3046000)
        return core::error(
            fmt::format("SQLite {} is too old; 3.46 or later is needed", sqlite3_libversion()));
    m_config_dir = LG_TRY(core::app_config_dir(application.context().identity.identifier));
    m_allowed = core::own_dirs(application.context().identity.identifier);
    for (auto const& connection : application.context().sql_preload)
        if (auto r = load(connection); !r) {
            auto const file = resolve_connection(connection, m_config_dir);
            return core::error(fmt::format("cannot open the database {}: {}",
                                           file ? file->string() : connection, r.error()));
        }
    return {};
}

// True until migrate_pending takes the connection's list on its first load.
bool SqlFacility::has_pending(std::string const& connection) const {
    std::lock_guard lock(m_pending_lock);
    return m_pending.contains(connection);
}

core::Result<std::string> SqlFacility::load(std::string const& connection) {
    auto const file = LG_TRY(resolve_connection(connection, m_config_dir));
    // In-memory names skip the folder check and the file steps below; with m_allowed empty,
    // m_config_dir is the only folder allowed.
    if (file == sql::in_memory)
        return load_in_memory(connection);
    // Nothing is created or opened outside the program's own folders, whatever a page asks for.
    if (auto inside = core::confine(file.lexically_normal(),
                                    m_allowed.empty() ? std::span(&m_config_dir, 1) : m_allowed);
        !inside)
        return core::error(fmt::format("cannot load the database {}: {}", connection, inside.error()));
    // The configuration folder is made first, then the file's own parent, which for a relative
    // string lies inside it.
    LG_TRY(core::ensure_dir(m_config_dir));
    if (file.has_parent_path())
        LG_TRY(core::ensure_dir(file.parent_path()));
    std::error_code ec;
    // An empty file is a database nobody has written yet (SQLite reads it as one), so it is new too.
    auto const size = std::filesystem::file_size(file, ec);
    // If the size can't be read the file counts as new only when it doesn't exist; an existing
    // file of size 0 is also new.
    if (ec ? !std::filesystem::exists(file, ec) : size == 0) {
        // A new database keeps its log beside it: readers never wait for the writer.
        auto fresh = LG_TRY(sql::open_connection(file, sql::Guard::None));
        LG_TRY(exec(fresh->db, "PRAGMA journal_mode = WAL;"));
    }
    auto pool = LG_TRY(sql::Pool::open(file));
    // Migrations run before the pool is registered; on failure load returns the error and the
    // registry keeps what it had.
    LG_TRY(migrate_pending(connection, *pool));
    std::shared_ptr<sql::Pool> replaced;
    {
        // The swap happens under the exclusive lock, but the replaced pool is closed after the
        // lock is released.
        std::unique_lock lock(m_registry_lock);
        auto& slot = m_registry[connection];
        replaced = std::move(slot);
        slot = std::move(pool);
    }
    if (replaced)
        replaced->close();
    return connection;
}

// A connection's migrations run once, on its first load.
core::Result<void> SqlFacility::migrate_pending(std::string const& connection, sql::Pool& pool) {
    // The list is moved out and erased under the lock, so two concurrent loads of one connection
    // never both run it; a run that fails does not put it back.
    std::optional<std::vector<Migration>> migrations;
    {
        std::lock_guard lock(m_pending_lock);
        if (auto it = m_pending.find(connection); it != m_pending.end()) {
            migrations = std::move(it->second);
            m_pending.erase(it);
        }
    }
    if (!migrations)
        return {};
    // All of the connection's migrations run on this one leased connection.
    auto lease = LG_TRY(pool.acquire());
    return run_migrations(lease->db, *migrations);
}

core::Result<std::string> SqlFacility::load_in_memory(std::string const& connection) {
    // The exclusive lock covers opening the pool and migrating it, so no statement can reach a
    // half-migrated in-memory database.
    std::unique_lock lock(m_registry_lock);
    // Loading it again (another page, a reload) finds the same database, not an empty one.
    if (auto it = m_registry.find(connection); it != m_registry.end() && !it->second->closed())
        return connection;
    // One connection, kept: a second one would open a database of its own.
    auto pool = LG_TRY(sql::Pool::open(sql::in_memory, {.max_connections = 1, .keep_connections = true}));
    LG_TRY(migrate_pending(connection, *pool));
    m_registry[connection] = std::move(pool);
    return connection;
}

// The caller must hold m_registry_lock; the returned shared_ptr keeps the pool alive after the
// lock is released.
core::Result<std::shared_ptr<sql::Pool>> SqlFacility::registered(std::string const& connection) const {
    auto it = m_registry.find(connection);
    if (it == m_registry.end())
        return core::error(fmt::format("database {} not loaded", connection));
    return it->second;
}

core::Result<sql::ExecuteResult> SqlFacility::execute(std::string const& connection, std::string const& query,
                                                      sql::json const& values) {
    // Held shared for the whole statement, so load's swap and close_all's copy wait until running
    // statements finish.
    std::shared_lock lock(m_registry_lock);
    auto pool = LG_TRY(registered(connection));
    auto lease = LG_TRY(pool->acquire());
    // A null rows pointer means no rows are collected.
    return sql::run(lease->db, lease->cache, query, values, nullptr);
}

core::Result<sql::json> SqlFacility::select(std::string const& connection, std::string const& query,
                                            sql::json const& values) {
    std::shared_lock lock(m_registry_lock);
    auto pool = LG_TRY(registered(connection));
    auto lease = LG_TRY(pool->acquire());
    sql::json rows = sql::json::array();
    LG_TRY(sql::run(lease->db, lease->cache, query, values, &rows));
    return rows;
}

// Pools stay registered after closing; a named connection that was never loaded is an error, and
// no name closes every pool.
core::Result<void> SqlFacility::close(std::optional<std::string> const& connection) {
    std::shared_lock lock(m_registry_lock);
    if (connection) {
        LG_TRY(registered(*connection))->close();
        return {};
    }
    for (auto& [_, pool] : m_registry)
        pool->close();
    return {};
}

// The registry is copied under the lock and the pools are closed after it is released.
void SqlFacility::close_all() {
    std::map<std::string, std::shared_ptr<sql::Pool>> registry;
    {
        std::unique_lock lock(m_registry_lock);
        registry = m_registry; // stays registered, closed
    }
    for (auto& [_, pool] : registry)
        pool->close();
}

void SqlFacility::on_exit(app::Application&) {
    close_all();
}

void SqlFacility::register_commands(app::Commands& commands) {
    // Every statement command runs on the workers; the answer hops back through the main loop.
    commands.add("db_load", app::On::Workers,
                 [this](bridge::Call const&, bridge::Args const& args) -> core::Result<std::string> {
                     return load(LG_TRY(args.required<std::string>("db")));
                 });
    // db_execute and db_select take the same three arguments.
    struct Statement {
        std::string db, query;
        sql::json values;
    };
    // values defaults to an empty array; anything else that isn't an array, such as an object, is
    // refused.
    auto statement = [](bridge::Args const& args) -> core::Result<Statement> {
        auto db = LG_TRY(args.required<std::string>("db"));
        auto query = LG_TRY(args.required<std::string>("query"));
        auto values = LG_TRY(args.optional<sql::json>("values")).value_or(sql::json::array());
        if (!values.is_array())
            return core::error(args.invalid("values", "invalid type: " + bridge::describe(values) +
                                                          ", expected a sequence"));
        return Statement{std::move(db), std::move(query), std::move(values)};
    };
    commands.add(
        "db_execute", app::On::Workers,
        [this, statement](bridge::Call const&, bridge::Args const& args) -> core::Result<bridge::json> {
            auto const s = LG_TRY(statement(args));
            auto const result = LG_TRY(execute(s.db, s.query, s.values));
            // The answer is the pair [rows_affected, last_insert_id].
            return bridge::json::array({result.rows_affected, result.last_insert_id});
        });
    commands.add("db_select", app::On::Workers,
                 [this, statement](bridge::Call const&, bridge::Args const& args) -> core::Result<sql::json> {
                     auto const s = LG_TRY(statement(args));
                     return select(s.db, s.query, s.values);
                 });
    commands.add("db_close", app::On::Workers,
                 [this](bridge::Call const&, bridge::Args const& args) -> core::Result<bool> {
                     // Without "db" every pool is closed; true is returned only on success.
                     LG_TRY(close(LG_TRY(args.optional<std::string>("db"))));
                     return true;
                 });
}

} // namespace services
