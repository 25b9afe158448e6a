#pragma once

#include "bridge/bridge.h"
#include "platform/platform.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace app {

class Application;

// What the menu and tray commands need from the application; tests hand in fakes.
struct MenuHost {
    std::function<platform::MenuSystem*()> menus; // null: the platform has no menus
    std::function<platform::Window*(std::string const& label)> window;
    std::function<void()> quit; // the predefined Quit entry; called from inside the click
    // The folders a tray's icon folder may be in (the program's own); a page's other paths are refused.
    std::vector<std::filesystem::path> icon_dirs;
};

// menu_* and tray_* commands. Menus, entries and tray icons live in the calling page's resource
// table. An entry is in at most one menu at a time: putting it into a second one (or twice into the
// same) is refused until it is removed from the first.
void register_menu_commands(bridge::Bridge&, MenuHost);
void register_menu_commands(Application&);

} // namespace app
