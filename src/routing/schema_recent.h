#pragma once

#include <string_view>

namespace routing {

// The links routed lately, kept only while the user asks for it ("Remember recent links"); the
// program keeps the newest rows and deletes older ones as it adds one. `routed_at` is Unix
// milliseconds; `given` the link as it arrived, `url` the one opened; `source` where it came from
// ('' when unknown); `target` what opened it ('' for the desktop's default); `via` why there.
inline constexpr std::string_view add_recent_links_v6 =
    "CREATE TABLE recent_links (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    routed_at INTEGER NOT NULL,\n"
    "    given TEXT NOT NULL,\n"
    "    url TEXT NOT NULL,\n"
    "    source TEXT NOT NULL DEFAULT '',\n"
    "    target TEXT NOT NULL DEFAULT '',\n"
    "    via TEXT NOT NULL CHECK (via IN ('rule', 'picker', 'default'))\n"
    ");";

} // namespace routing
