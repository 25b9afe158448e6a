/*
 * Maps each directory kind to a path. Media and desktop folders come from GLib's special user
 * directories, and base folders from core::xdg_dir with a variable and a home-relative default.
 * The per-app kinds append the identifier to one of those or defer to core helpers. A failure
 * comes back as a core::error, not a guessed path.
 */
#include "desktop/directories.h"

#include <glib.h>

#include <cstdlib>

namespace desktop {
namespace {

core::Result<std::filesystem::path> special(GUserDirectory which) {
    // g_get_user_special_dir gives null when the folder is not known, and that becomes the error.
    if (char const* dir = g_get_user_special_dir(which))
        return std::filesystem::path(dir);
    return core::error("unknown path");
}

} // namespace

core::Result<std::filesystem::path> resolve_directory(DirectoryKind kind, std::string_view identifier) {
    using K = DirectoryKind;
    switch (kind) {
    case K::Audio:
        return special(G_USER_DIRECTORY_MUSIC);
    case K::Cache:
        return core::xdg_dir("XDG_CACHE_HOME", ".cache");
    case K::Config:
        return core::xdg_dir("XDG_CONFIG_HOME", ".config");
    case K::Data:
    case K::LocalData:
        return core::xdg_dir("XDG_DATA_HOME", ".local/share");
    case K::Document:
        return special(G_USER_DIRECTORY_DOCUMENTS);
    case K::Download:
        return special(G_USER_DIRECTORY_DOWNLOAD);
    case K::Picture:
        return special(G_USER_DIRECTORY_PICTURES);
    case K::Public:
        return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    case K::Video:
        return special(G_USER_DIRECTORY_VIDEOS);
    case K::Resource:
        return core::executable_dir();
    case K::Temp:
        // Only an absolute TMPDIR counts; a relative or unset one falls back to /tmp, so Temp
        // never fails.
        if (char const* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/')
            return std::filesystem::path(tmp);
        return std::filesystem::path("/tmp");
    case K::AppConfig:
        return core::app_config_dir(identifier);
    case K::AppData:
    case K::AppLocalData: {
        // LG_TRY passes an xdg_dir failure straight back, so the identifier is only appended to a
        // resolved base.
        auto base = LG_TRY(core::xdg_dir("XDG_DATA_HOME", ".local/share"));
        return base / identifier;
    }
    case K::AppCache: {
        auto base = LG_TRY(core::xdg_dir("XDG_CACHE_HOME", ".cache"));
        return base / identifier;
    }
    case K::AppLog:
        return core::app_log_dir(identifier);
    case K::Desktop:
        return special(G_USER_DIRECTORY_DESKTOP);
    case K::Executable:
        return core::xdg_dir("XDG_BIN_HOME", ".local/bin");
    case K::Font: {
        auto base = LG_TRY(core::xdg_dir("XDG_DATA_HOME", ".local/share"));
        return base / "fonts";
    }
    case K::Home:
        return core::home_dir();
    case K::Runtime:
        // Runtime has no fallback: an unset or relative value gives the error.
        if (char const* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/')
            return std::filesystem::path(dir);
        return core::error("unknown path");
    case K::Template:
        return special(G_USER_DIRECTORY_TEMPLATES);
    }
    // Reached by a value outside the enumerators, such as a number from a page that names no kind.
    return core::error("unknown path");
}

} // namespace desktop
