#pragma once

#include "core/result.h"
#include "routing/transfer.h"
#include "services/sql.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Rules files on disk for one home: what --export and --import do, and the Settings page's
// Export… and Import… through the bridge.
namespace services::transfer {

// A file that is refused for what it is (too large, not a file, not valid) is the user's to fix;
// one that cannot be read or written is the system's.
enum class Fault { Refused, Io };
struct Failure {
    Fault fault;
    std::string text;
};
template <typename T = void> using Outcome = std::expected<T, Failure>;

// The file's bytes; one larger than routing::transfer::max_file_bytes is refused before it is read.
Outcome<std::string> read_file(std::filesystem::path const&);

// The rules database's rows as stored (none when the database does not exist yet); read only.
core::Result<std::vector<routing::StoredRule>> current_rules(std::filesystem::path const& database);
// The rewrites in the user's order; none when the database or its table is not there yet.
core::Result<std::vector<routing::StoredRewrite>> current_rewrites(std::filesystem::path const& database);

// Writes the document; an existing file is replaced only with `replace` (atomically, either way).
Outcome<void> write_file(std::filesystem::path const&, std::string const& text, bool replace);

struct Prepared {
    routing::transfer::Document document;
    routing::transfer::Plan plan;
};

// The document read and checked, and what importing it into this database and these settings does.
Outcome<Prepared> prepare(std::string const& text, std::filesystem::path const& database,
                          nlohmann::json const& settings);

// Writes the plan: the rules in one transaction (the database created and migrated when missing),
// `write_settings` inside it last; on any failure nothing has changed.
core::Result<void> import(std::filesystem::path const& database, std::vector<Migration> const& migrations,
                          Prepared const&, std::function<core::Result<void>()> const& write_settings);

} // namespace services::transfer
