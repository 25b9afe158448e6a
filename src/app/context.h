#pragma once

#include "bridge/acl.h"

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

// One window record as configured; page-created windows start from the defaults.
struct WindowConfig {
    std::string label{"main"};
    std::string url{"index.html"};
    std::optional<std::string> title;
    double width{800};
    double height{600};
    bool create{true};
    bool center{false};
    bool resizable{true};
    bool maximizable{true};
    bool minimizable{true};
    bool closable{true};
    bool fullscreen{false};
    bool maximized{false};
    bool focus{true};
    bool visible{true};
    bool decorations{true};
    bool transparent{false};
    bool shadow{true};
    bool always_on_top{false};
    bool always_on_bottom{false};
    bool visible_on_all_workspaces{false};
    bool content_protected{false};
    bool skip_taskbar{false};
    bool accept_first_mouse{false};
    bool drag_drop_enabled{true};
    std::string title_bar_style{"standard"};
    bool hidden_title{false};
    std::optional<std::string> theme;
    bool zoom_hotkeys_enabled{false};
    bool incognito{false};
    bool browser_extensions_enabled{false};
    bool use_https_scheme{false};
    bool javascript_disabled{false};
    bool allow_link_preview{true};
};

struct EmbeddedAsset {
    std::string_view path; // with the leading "/"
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
    acl::PermissionTable permissions;
    std::span<const EmbeddedAsset> assets;
    Icon default_window_icon;

    const WindowConfig* window(std::string_view label) const;
};

// Generated at build time from config/.
Context generated_context();
std::span<const EmbeddedAsset> embedded_assets();

} // namespace app
