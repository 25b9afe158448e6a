#include "core/paths.h"

#include <fmt/format.h>

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace paths {
namespace {

// XDG base directories must be absolute; anything else is ignored as the convention says.
Result<std::filesystem::path> xdg_dir(char const* variable, char const* fallback_below_home) {
    if (char const* value = std::getenv(variable); value && value[0] == '/')
        return std::filesystem::path(value);
    auto home = LG_TRY(home_dir());
    return home / fallback_below_home;
}

} // namespace

Result<std::filesystem::path> home_dir() {
    if (char const* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    if (passwd const* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir);
    return error("could not resolve the home directory");
}

Result<std::filesystem::path> app_config_dir(std::string_view identifier) {
    auto base = LG_TRY(xdg_dir("XDG_CONFIG_HOME", ".config"));
    return base / identifier;
}

Result<std::filesystem::path> app_log_dir(std::string_view identifier) {
    auto base = LG_TRY(xdg_dir("XDG_STATE_HOME", ".local/state"));
    return base / identifier;
}

Result<void> ensure_dir(std::filesystem::path const& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return error(fmt::format("cannot create directory {}: {}", dir.string(), ec.message()));
    if (!std::filesystem::is_directory(dir, ec))
        return error(fmt::format("cannot create directory {}: not a directory", dir.string()));
    return {};
}

} // namespace paths
