/*
 * Resolves the program's folders from the XDG environment variables, falling back below the home
 * directory, and creates them privately. It also checks that a path a page supplies stays inside
 * the allowed folders. home_dir prefers HOME and then the password database, xdg_dir builds on it,
 * and the per-program folders add the identifier below.
 */
#include "core/paths.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace core {

// XDG base directories must be absolute; anything else is ignored as the convention says.
core::Result<std::filesystem::path> xdg_dir(char const* variable, char const* fallback_below_home) {
    // A relative or empty value, such as "config", is ignored and the fallback below the home is
    // used.
    if (char const* value = std::getenv(variable); value && value[0] == '/')
        return std::filesystem::path(value);
    auto home = LG_TRY(home_dir());
    return home / fallback_below_home;
}

core::Result<std::filesystem::path> home_dir() {
    if (char const* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    if (passwd const* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir);
    return core::error("could not resolve the home directory");
}

core::Result<std::filesystem::path> app_config_dir(std::string_view identifier) {
    auto base = LG_TRY(xdg_dir("XDG_CONFIG_HOME", ".config"));
    return base / identifier;
}

core::Result<std::filesystem::path> app_log_dir(std::string_view identifier) {
    auto base = LG_TRY(xdg_dir("XDG_STATE_HOME", ".local/state"));
    return base / identifier;
}

core::Result<std::filesystem::path> autostart_dir() {
    auto base = LG_TRY(xdg_dir("XDG_CONFIG_HOME", ".config"));
    return base / "autostart";
}

core::Result<void> ensure_dir(std::filesystem::path const& dir) {
    std::error_code ec;
    // The folders hold the user's rules and preferences: nobody else needs to list or read them.
    std::filesystem::path path;
    // The path is built one component at a time: for "/home/u/.config/app", mkdir is tried on "/",
    // "/home" and so on, with EEXIST counting as success.
    for (auto const& part : dir) {
        path /= part;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return core::error(
                fmt::format("cannot create directory {}: {}", dir.string(), std::strerror(errno)));
    }
    // mkdir also gives EEXIST when a part is a regular file, so this final check catches a file
    // standing where the folder should be.
    if (!std::filesystem::is_directory(dir, ec))
        return core::error(fmt::format("cannot create directory {}: not a directory", dir.string()));
    return {};
}

std::vector<std::filesystem::path> own_dirs(std::string_view identifier) {
    std::vector<std::filesystem::path> dirs;
    // A base that cannot be resolved is left out rather than failing the whole list.
    for (auto [variable, fallback] : {std::pair{"XDG_CONFIG_HOME", ".config"},
                                      {"XDG_DATA_HOME", ".local/share"},
                                      {"XDG_CACHE_HOME", ".cache"},
                                      {"XDG_STATE_HOME", ".local/state"}})
        if (auto base = xdg_dir(variable, fallback))
            dirs.push_back(*base / identifier);
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        dirs.push_back(std::filesystem::path(runtime) / identifier);
    return dirs;
}

core::Result<std::filesystem::path> confine(std::filesystem::path const& path,
                                            std::span<std::filesystem::path const> folders) {
    if (!path.is_absolute())
        return core::error(fmt::format("the path {} is not absolute", path.string()));
    std::error_code ec;
    // weakly_canonical follows links in the existing part and normalises the rest, so "a/../b" or
    // a link pointing elsewhere cannot slip past a textual check.
    auto const real = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        return core::error(fmt::format("cannot resolve the path {}: {}", path.string(), ec.message()));
    for (auto const& folder : folders) {
        auto const root = std::filesystem::weakly_canonical(folder, ec);
        if (ec)
            continue;
        auto const inside = real.lexically_relative(root);
        // For root "/home/u/app", the path "/home/u/app/x" gives "x" and passes, and the root
        // itself gives "." and passes. "/home/u/other" gives "../other" and fails, and an empty
        // result means the two paths share no relation.
        if (!inside.empty() && *inside.begin() != "..")
            return real;
    }
    return core::error(fmt::format("the path {} is outside the folders Lark Gate may use", path.string()));
}

} // namespace core

namespace core {

core::Result<std::filesystem::path> executable_dir() {
    std::error_code ec;
    // /proc/self/exe is the Linux link to the running binary.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return core::error(fmt::format("cannot find the executable: {}", ec.message()));
    return self.parent_path();
}

} // namespace core
