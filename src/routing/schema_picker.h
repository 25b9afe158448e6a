#pragma once

#include <string_view>

namespace routing {

// What the picker learns: for each application (by the name `open -a` takes) how often and how
// lately it was chosen, and whether the user pinned or hid it. `score` is the count of choices,
// each worth less as it ages (halved every two weeks), as it stood at `scored_at` (Unix seconds);
// the page carries it forward to the moment it orders the list.
inline constexpr std::string_view add_picker_choices_v5 = "CREATE TABLE picker_choices (\n"
                                                          "    application TEXT PRIMARY KEY NOT NULL,\n"
                                                          "    uses INTEGER NOT NULL DEFAULT 0,\n"
                                                          "    score REAL NOT NULL DEFAULT 0,\n"
                                                          "    scored_at INTEGER NOT NULL DEFAULT 0,\n"
                                                          "    pinned_at INTEGER,\n"
                                                          "    hidden BOOLEAN NOT NULL DEFAULT 0\n"
                                                          ");";

} // namespace routing
