/*
 * Declares the SQL facility, which holds migrations grouped by string key in a map, and the
 * resolver for "sqlite:" connection strings. At initialization the facility checks the SQLite
 * version and opens the database of each preloaded connection.
 */
#pragma once

#include "app/application.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace facilities {

enum class MigrationKind { Up, Down };

// One migration step: its version number, a description, the SQL to run, and whether it applies
// upward or downward.
struct Migration {
    std::int64_t version;
    std::string description;
    std::string sql;
    MigrationKind kind;
};

using MigrationTable = std::map<std::string, std::vector<Migration>>;

// Resolves "sqlite:" connection strings against the application configuration directory.
Result<std::filesystem::path> resolve_connection(std::string_view connection, std::filesystem::path const& config_dir);

class SqlFacility final : public app::Facility {
public:
    explicit SqlFacility(MigrationTable migrations) : m_migrations(std::move(migrations)) {}
    std::string_view name() const override { return "sql"; }
    Result<void> initialize(app::Application&) override;
    MigrationTable const& migrations() const { return m_migrations; }

private:
    MigrationTable m_migrations;
};

} // namespace facilities
