/*
 * Gathers one window's options into a plain struct whose member initializers supply every default,
 * so Platform::create_window always receives a complete record even when the configuration sets
 * only a few fields.
 */
#pragma once

#include "platform/window_labels.h"

#include <optional>
#include <string>

namespace platform {

// One window record as configured; page-created windows start from the defaults.
struct WindowConfig {
    // A string copy of labels::main, so a record that names no label describes the drop-zone
    // window.
    std::string label{labels::main};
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

} // namespace platform
