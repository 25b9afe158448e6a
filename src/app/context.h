/*
 * Declares the read-only data the application starts from: identity, frontend locations, bundle
 * icons, capabilities, window settings, the permission table, the embedded assets and the default
 * window icon. Context gathers them all, and its window lookup returns the first entry of windows
 * whose label matches.
 */
#pragma once

#include "bridge/acl.h"
#include "platform/window_config.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct Identity {
    std::string product_name;
    std::string version;
    std::string package_name;
    std::string identifier;
};

using platform::WindowConfig;

struct EmbeddedAsset {
    std::string_view path; // with the leading "/"
    // The Brotli-compressed bytes; size only sets how much room is reserved before decompressing.
    std::span<const std::uint8_t> brotli;
    std::size_t size; // decompressed
};

struct Icon {
    std::uint32_t width{0};
    std::uint32_t height{0};
    std::span<const std::uint8_t> rgba;
};

// The constant application context: built once at start, never changed.
struct Context {
    Identity identity;
    std::string frontend_dist;
    std::string dev_url;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> capabilities;
    std::vector<std::string> sql_preload;
    WindowConfig window_defaults;
    std::vector<WindowConfig> windows;
    bridge::PermissionTable permissions;
    std::span<const EmbeddedAsset> assets;
    Icon default_window_icon;

    const WindowConfig* window(std::string_view label) const;
};

// Generated at build time from config/.
Context generated_context();
std::span<const EmbeddedAsset> embedded_assets();

} // namespace app
