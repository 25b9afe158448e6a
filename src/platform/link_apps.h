#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// An application that opens https links, as the picker and the fallback choice show it.
struct LinkApp {
    std::string id;                  // desktop id
    std::string name;                // what the opener's -a takes
    std::optional<std::string> icon; // a data: URL of a small PNG
};

// In GIO's order for the type (the desktop's default first), without the entry `self_id`.
// Implemented by the platform (GTK: icons from the icon theme). Main thread only.
std::vector<LinkApp> link_apps(std::string const& self_id);

// Calls `changed` on the main thread when the icons link_apps gives may have changed (the icon
// theme changed); until the returned handle is released. Main thread only.
std::shared_ptr<void> watch_link_app_icons(std::function<void()> changed);

} // namespace platform
