#pragma once

#include "core/result.h"

#include <filesystem>
#include <string_view>

// Every location the program uses is decided here, per platform convention.
namespace paths {

Result<std::filesystem::path> home_dir();
Result<std::filesystem::path> app_config_dir(std::string_view identifier);
Result<std::filesystem::path> app_log_dir(std::string_view identifier);
// The folder whose desktop entries the session starts at login.
Result<std::filesystem::path> autostart_dir();

// Creates the directory with its missing parents; an existing directory is fine.
Result<void> ensure_dir(std::filesystem::path const&);

} // namespace paths

namespace paths {

// The directory kinds pages name by number.
enum class DirectoryKind {
    Audio = 1,
    Cache,
    Config,
    Data,
    LocalData,
    Document,
    Download,
    Picture,
    Public,
    Video,
    Resource,
    Temp,
    AppConfig,
    AppData,
    AppLocalData,
    AppCache,
    AppLog,
    Desktop,
    Executable,
    Font,
    Home,
    Runtime,
    Template,
};

Result<std::filesystem::path> resolve_directory(DirectoryKind, std::string_view identifier);

// The directory of the running executable.
Result<std::filesystem::path> executable_dir();

} // namespace paths
