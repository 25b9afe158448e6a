#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace platform {

// Removes the icon folders ("<program>-tray-<pid>-XXXXXX", or the older "<program>-tray-XXXXXX" whose
// icons carry the pid) that processes no longer running left in the folder: a process killed outright
// cannot remove its own. Answers how many went.
std::size_t remove_stale_tray_dirs(std::filesystem::path const& runtime_dir, std::string_view program);

} // namespace platform
