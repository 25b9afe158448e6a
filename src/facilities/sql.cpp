/*
 * Checks at start-up that the linked SQLite is new enough and that each preloaded connection's
 * database can be opened. Each connection string is resolved against the application's config
 * directory, its parent folder is created, and the file is opened with create rights and closed at
 * once. The first failure stops initialization with its message.
 */
#include "facilities/sql.h"

#include "core/paths.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace facilities {

// Only the "sqlite" scheme is accepted: "sqlite:rules.db" gives config_dir/rules.db,
// "sqlite:/tmp/x.db" stays /tmp/x.db, and "mysql:x" or a string with no colon is an error.
Result<std::filesystem::path> resolve_connection(std::string_view connection, std::filesystem::path const& config_dir) {
    auto colon = connection.find(':');
    if (colon == std::string_view::npos || connection.substr(0, colon) != "sqlite")
        return error(fmt::format("invalid connection url: {}", connection));
    std::filesystem::path path(connection.substr(colon + 1));
    return path.is_absolute() ? path : config_dir / path;
}

Result<void> SqlFacility::initialize(app::Application& application) {
    // Debian's own SQLite is older than the JSON functions the rules table relies on.
    if (sqlite3_libversion_number() < 3046000)
        return error(fmt::format("SQLite {} is too old; 3.46 or later is needed", sqlite3_libversion()));
    auto const config_dir = LG_TRY(paths::app_config_dir(application.context().identity.identifier));
    for (auto const& connection : application.context().sql_preload) {
        auto const file = LG_TRY(resolve_connection(connection, config_dir));
        LG_TRY(paths::ensure_dir(file.parent_path()));
        sqlite3* db = nullptr;
        int const rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        // The message is read before the close frees the handle; if no handle was made, only the
        // result code can be described.
        std::string const message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        if (rc != SQLITE_OK)
            return error(fmt::format("cannot open {}: {}", file.string(), message));
    }
    return {};
}

} // namespace facilities
