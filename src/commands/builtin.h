#pragma once

#include "app/context.h"
#include "core/result.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace app {

class Application;

// The application's own facilities: windows, web views, application information, paths, events,
// images and resources.
void register_builtin_commands(Application&);

// Image files beyond this are refused: icons are far smaller.
inline constexpr std::size_t image_file_limit = 16u << 20;

// The folders of the desktop's icon themes and pixmaps, the user's first.
std::vector<std::filesystem::path> icon_theme_dirs();

// image_from_path's bytes: a relative path names an embedded page file; an absolute one must be a
// regular file inside the program's own folders or an icon theme folder, at most image_file_limit.
Result<std::string> image_file_bytes(std::string const& path, Context const& context);

} // namespace app
