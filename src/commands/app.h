#pragma once

#include "bridge/bridge.h"

#include <string>
#include <vector>

namespace commands::app {

struct AppInfo {
    std::string id;
    std::string name;
    std::string path;
};

bridge::json to_json(AppInfo const&);

std::vector<AppInfo> get_installed_apps();

// The program's own command handler: knows exactly one command.
bool handle(bridge::Call const&, bridge::Reply const&);

} // namespace commands::app
