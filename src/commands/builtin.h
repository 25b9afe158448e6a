#pragma once

#include "app/commands.h"
#include "app/context.h"
#include "core/result.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace app {
class Application;
}

namespace commands {

// The application's own page-facing commands, one file per API area, in this order: windows, web
// views, application information, paths, events, images, resources, then menus and tray icons.
void register_builtin_commands(app::Application&);

void register_window_commands(app::Application&, app::Commands&);    // window.cpp
void register_webview_commands(app::Application&, app::Commands&);   // webview.cpp
void register_app_commands(app::Application&, app::Commands&);       // app_info.cpp
void register_path_commands(app::Application&, app::Commands&);      // path.cpp
void register_event_commands(app::Application&, app::Commands&);     // event.cpp
void register_image_commands(app::Application&, app::Commands&);     // image.cpp
void register_resource_commands(app::Application&, app::Commands&);  // resource.cpp
void register_clipboard_commands(app::Application&, app::Commands&); // clipboard.cpp

// Image files beyond this are refused: icons are far smaller.
inline constexpr std::size_t image_file_limit = 16u << 20;

// The folders of the desktop's icon themes and pixmaps, the user's first.
std::vector<std::filesystem::path> icon_theme_dirs();

// image_from_path's bytes: a relative path names an embedded page file; an absolute one must be a
// regular file inside the program's own folders or an icon theme folder, at most image_file_limit.
core::Result<std::string> image_file_bytes(std::string const& path, app::Context const& context);

} // namespace commands
