#pragma once

#include "bridge/bridge.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands::app {

struct AppInfo {
    std::string id;
    std::string name;
    std::string path;
};

bridge::json to_json(AppInfo const&);

// One application as a catalogue finds it, before it gets its id and its place in the order.
// A browser profile is an entry of its own: the browser's desktop file as path, plus the
// profile's key (profiles::Profile::key).
struct Found {
    std::string name;
    std::string path;
    std::optional<std::string> profile;
};

// Standard Base64 (RFC 4648 alphabet) with "=" padding, no line breaks.
std::string base64(std::string_view bytes);

// "app_" + the Base64 of the path's bytes.
std::string app_id(std::string_view path);

// A browser profile's id: "app_" + the Base64 of the bytes of path, "\n" and the profile key;
// never the same as the browser's own app_id(path).
std::string app_id(std::string_view path, std::string_view profile);

// The key the list is ordered by: the full Unicode lower-case form (root locale), as UTF-8.
std::string sort_key(std::string_view name);

// Gives each entry its id, then sorts stably by sort_key compared as bytes.
std::vector<AppInfo> catalogue(std::vector<Found>);

// What this platform calls its installed applications; implemented per platform
// (platform/gtk/gtk_apps.cpp: the desktop entries a user can launch). Never fails: fewer entries instead.
std::vector<Found> platform_catalogue();

// Scanned afresh on every call; runs on the main thread.
std::vector<AppInfo> get_installed_apps();

// The program's own command handler: knows exactly one command.
bool handle(bridge::Call const&, bridge::Reply const&);

} // namespace commands::app
