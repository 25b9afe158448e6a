#pragma once

#include "core/result.h"

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

// Every location the program uses is decided here, per platform convention.
namespace core {

core::Result<std::filesystem::path> home_dir();
// An XDG base directory: the variable when it holds an absolute path, else the fallback below the home.
core::Result<std::filesystem::path> xdg_dir(char const* variable, char const* fallback_below_home);
core::Result<std::filesystem::path> app_config_dir(std::string_view identifier);
core::Result<std::filesystem::path> app_log_dir(std::string_view identifier);
// The folder whose desktop entries the session starts at login.
core::Result<std::filesystem::path> autostart_dir();

// Creates the directory with its missing parents, each 0700 as the XDG base directory rules ask;
// an existing directory is fine and keeps its mode.
core::Result<void> ensure_dir(std::filesystem::path const&);

// The program's own folders: configuration, data, cache, state (the log) and, where the session
// has one, runtime. Each is "<base>/<identifier>".
std::vector<std::filesystem::path> own_dirs(std::string_view identifier);

// The path when it lies inside one of the folders, judged after symbolic links in the part that
// exists are followed; else an error that names the path. Defence in depth for commands a page
// can call: an injected script must not reach the rest of the user's files through them.
core::Result<std::filesystem::path> confine(std::filesystem::path const& path,
                                            std::span<std::filesystem::path const> folders);

// The directory of the running executable.
core::Result<std::filesystem::path> executable_dir();

} // namespace core
