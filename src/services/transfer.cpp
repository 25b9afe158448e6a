/*
 * Reads, checks and writes rules files, and reads and fills the rules database behind an export or
 * import. read_file loads a bounded file, and prepare parses it before reading the stored rules
 * and rewrites read-only to build a plan. import then opens the database for writing, migrates it
 * and hands the plan and a settings callback to routing::transfer::apply_rules. Failures that come
 * from the file's content are tagged Refused, and those from reading or writing are tagged Io.
 */
#include "services/transfer.h"

#include "core/files.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace services::transfer {
namespace {

using Db = std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>;

// Opens the database and arms a five-second busy timeout, so a locked database is waited on before
// a call fails with busy. The error text comes from the handle when SQLite gave one, and from the
// bare result code otherwise.
core::Result<Db> open_database(std::filesystem::path const& file, int flags) {
    sqlite3* raw = nullptr;
    int const rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    // Wrapped before rc is checked, so a handle that SQLite returns alongside a failure is still
    // closed when db goes out of scope.
    Db db(raw, &sqlite3_close_v2);
    if (rc != SQLITE_OK)
        return core::error(fmt::format("rules database {}: {}", file.string(),
                                       raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

Failure io(std::string text) {
    return {Fault::Io, std::move(text)};
}
Failure refused(std::string text) {
    return {Fault::Refused, std::move(text)};
}

} // namespace

// stat follows symbolic links, so a link to a regular file is accepted and a link to anything else
// is refused.
Outcome<std::string> read_file(std::filesystem::path const& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return std::unexpected(io(std::strerror(errno)));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(refused("not a regular file"));
    auto const limit = routing::transfer::max_file_bytes;
    // Checked before any byte is read. read_bounded keeps the same cap in case the file grows
    // between stat and the read.
    if (std::size_t(info.st_size) > limit)
        return std::unexpected(
            refused(fmt::format("larger than {} MiB; a rules file is refused beyond that", limit >> 20)));
    auto bytes = core::read_bounded(path, limit);
    if (!bytes)
        return std::unexpected(io(bytes.error()));
    return std::move(*bytes);
}

core::Result<std::vector<routing::StoredRule>> current_rules(std::filesystem::path const& database) {
    std::error_code ec;
    // The error code separates a database that could not be checked, which is an error, from one
    // that is absent, which has no rules.
    if (!std::filesystem::exists(database, ec)) {
        if (ec)
            return core::error(fmt::format("rules database {}: {}", database.string(), ec.message()));
        return std::vector<routing::StoredRule>();
    }
    auto db = LG_TRY(open_database(database, SQLITE_OPEN_READONLY));
    // A database no page has opened yet has no table: no rules.
    sqlite3_stmt* probe = nullptr;
    bool has_table = false;
    // If the probe cannot be prepared, has_table stays false and the result is an empty list, the
    // same as a missing table.
    if (sqlite3_prepare_v2(db.get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'rules'",
                           -1, &probe, nullptr) == SQLITE_OK)
        has_table = sqlite3_step(probe) == SQLITE_ROW;
    // Called on every path, including a failed prepare; finalizing a null statement does nothing
    // in SQLite.
    sqlite3_finalize(probe);
    if (!has_table)
        return std::vector<routing::StoredRule>();
    return routing::transfer::read_rows(db.get());
}

core::Result<std::vector<routing::StoredRewrite>> current_rewrites(std::filesystem::path const& database) {
    std::error_code ec;
    if (!std::filesystem::exists(database, ec)) {
        if (ec)
            return core::error(fmt::format("rules database {}: {}", database.string(), ec.message()));
        return std::vector<routing::StoredRewrite>();
    }
    auto db = LG_TRY(open_database(database, SQLITE_OPEN_READONLY));
    return routing::read_rewrites(db.get());
}

// lstat does not follow links, so an existing link counts as an existing file and needs replace.
Outcome<void> write_file(std::filesystem::path const& path, std::string const& text, bool replace) {
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return std::unexpected(refused("a folder, not a file"));
        if (!replace)
            return std::unexpected(refused("the file exists; --force replaces it"));
    }
    // A bare file name has no parent, so it is written in the current directory.
    auto const dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (auto written = core::write_atomically(dir / path.filename(), text); !written)
        return std::unexpected(io(written.error()));
    return {};
}

// The document is checked before the database is opened, so a malformed file is refused without
// touching it.
Outcome<Prepared> prepare(std::string const& text, std::filesystem::path const& database,
                          nlohmann::json const& settings) {
    auto document = routing::transfer::read_document(text);
    if (!document)
        return std::unexpected(refused(document.error()));
    auto rows = current_rules(database);
    if (!rows)
        return std::unexpected(io(rows.error()));
    auto rewrites = current_rewrites(database);
    if (!rewrites)
        return std::unexpected(io(rewrites.error()));
    auto plan = routing::transfer::make_plan(*document, *rows, settings, *rewrites);
    if (!plan)
        return std::unexpected(refused(plan.error()));
    return Prepared{std::move(*document), std::move(*plan)};
}

core::Result<void> import(std::filesystem::path const& database, std::vector<Migration> const& migrations,
                          Prepared const& prepared,
                          std::function<core::Result<void>()> const& write_settings) {
    std::error_code ec;
    auto const size = std::filesystem::file_size(database, ec);
    // Fresh when the size cannot be read (as for a missing file) or is zero. Only then is the
    // journal mode set, so an existing database keeps its own.
    bool const fresh = ec || size == 0;
    auto db = LG_TRY(open_database(database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    // As the program makes it: readers never wait for the writer.
    if (fresh && sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
        return core::error(fmt::format("rules database: {}", sqlite3_errmsg(db.get())));
    // Migrations run before apply_rules so the tables it writes exist in a newly created database.
    LG_TRY(run_migrations(db.get(), migrations));
    return routing::transfer::apply_rules(db.get(), prepared.document, prepared.plan, write_settings);
}

} // namespace services::transfer
