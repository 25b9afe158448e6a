#pragma once

// Browser profiles of the installed desktop entries (GIO), shared by the app's catalogue and the
// opener so both list, name and order them alike.

#include "desktop/profiles.h"
#include "glib/ptr.h"

#include <gio/gdesktopappinfo.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

using DesktopApp = glib::Object<GDesktopAppInfo>;

// One way of opening an installed browser as a link target: a profile, a private window (of the
// browser or of a profile), a container of a Firefox profile.
struct Target {
    DesktopApp app;         // the browser's desktop entry (a reference of its own)
    Browser const* browser; // its row in browsers()
    Choice choice;
    std::string name; // target_name(the entry's Name, choice)
    std::string file; // the entry's desktop file
};

using Warn = std::function<void(std::string const&)>;

// Orders entries by desktop id, so a choice among equals does not depend on GIO's listing order.
bool id_before(GAppInfo* a, GAppInfo* b);

// The launchable entry (g_app_info_should_show) whose Name is name, else the one whose display
// name is; among equals the smallest desktop id. A new reference, or null.
GAppInfo* find_application(std::string_view name);

// The browser profile named "<browser Name> — <profile name>", from the same listing as the app's
// catalogue. Only browsers whose Name starts the name have their profile lists read. Among equal
// names the smallest desktop id, then the browser's list order, wins.
std::optional<Target> find_target(std::string_view name, Warn const& warn);

// The entry's fields that its Exec line may refer to.
Entry entry_of(GDesktopAppInfo*);

// The targets of one desktop entry when it starts a known browser (else none): its private
// window, then for each profile in the browser's list order the profile, its private window and
// (Firefox family) its containers. A target whose name an earlier one has is left out with a
// warning, so a name always means one target. Problems with the lists go to warn; the entry is not
// checked for g_app_info_should_show: the caller has chosen it.
std::vector<Target> targets_of(GDesktopAppInfo*, Roots const&, Warn const& warn);

// The argument vector that opens url in the target's profile.
std::expected<std::vector<std::string>, std::string> launch_argv(Target const&, std::string_view url);

} // namespace desktop
