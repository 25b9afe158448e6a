#pragma once

#include "app/application.h"
#include "services/sql_pool.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace services {

enum class MigrationKind { Up, Down };

struct Migration {
    std::int64_t version;
    std::string description;
    std::string sql;
    MigrationKind kind;
};

using MigrationTable = std::map<std::string, std::vector<Migration>>;

// Resolves "sqlite:" connection strings against the application configuration directory;
// "sqlite::memory:" names a database in memory (sql::in_memory), not a file.
core::Result<std::filesystem::path> resolve_connection(std::string_view connection,
                                                       std::filesystem::path const& config_dir);

// Brings a database up to date with the list, keeping the ledger in `_schema_migrations`.
core::Result<void> run_migrations(sqlite3*, std::vector<Migration> const&);

class SqlFacility final : public app::Facility {
  public:
    explicit SqlFacility(MigrationTable migrations) : m_pending(std::move(migrations)) {}
    ~SqlFacility() override;
    std::string_view name() const override { return "sql"; }
    core::Result<void> initialize(app::Application&) override;
    void register_commands(app::Commands&) override;
    void on_exit(app::Application&) override;

    // The commands' bodies, callable from any thread.
    core::Result<std::string> load(std::string const& connection);
    core::Result<sql::ExecuteResult> execute(std::string const& connection, std::string const& query,
                                             sql::json const& values);
    core::Result<sql::json> select(std::string const& connection, std::string const& query,
                                   sql::json const& values);
    core::Result<void> close(std::optional<std::string> const& connection);
    void close_all();

    // Where relative connection strings point; the application's configuration directory.
    // Unless set_allowed_dirs says otherwise, also the one folder databases may be in.
    void set_config_dir(std::filesystem::path dir) { m_config_dir = std::move(dir); }
    // The folders databases may be in (the program's own); any other path is refused.
    void set_allowed_dirs(std::vector<std::filesystem::path> dirs) { m_allowed = std::move(dirs); }
    bool has_pending(std::string const& connection) const;

  private:
    core::Result<std::shared_ptr<sql::Pool>> registered(std::string const& connection) const;
    core::Result<std::string> load_in_memory(std::string const& connection);
    core::Result<void> migrate_pending(std::string const& connection, sql::Pool& pool);

    std::filesystem::path m_config_dir;
    std::vector<std::filesystem::path> m_allowed;
    mutable std::mutex m_pending_lock;
    MigrationTable m_pending;
    mutable std::shared_mutex m_registry_lock;
    std::map<std::string, std::shared_ptr<sql::Pool>> m_registry;
};

} // namespace services
