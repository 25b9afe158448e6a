#pragma once

#include "platform/tray.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

namespace platform {

// GTK menus and Ayatana AppIndicator tray icons.
std::unique_ptr<MenuSystem> create_gtk_menu_system();

// Removes the icon folders ("<program>-tray-<pid>-XXXXXX", or the older "<program>-tray-XXXXXX" whose
// icons carry the pid) that processes no longer running left in the folder: a process killed outright
// cannot remove its own. Answers how many went.
std::size_t remove_stale_tray_dirs(std::filesystem::path const& runtime_dir, std::string_view program);

} // namespace platform
