#include "commands/app.h"

namespace commands::app {

bridge::json to_json(AppInfo const& info) {
    // Key order is part of the answer's shape.
    auto j = bridge::json::object();
    j["id"] = info.id;
    j["name"] = info.name;
    j["path"] = info.path;
    return j;
}

std::vector<AppInfo> get_installed_apps() { return {}; }

bool handle(bridge::Call const& call, bridge::Reply const& reply) {
    if (call.command != "get_installed_apps")
        return false;
    auto list = bridge::json::array();
    for (auto const& info : get_installed_apps())
        list.push_back(to_json(info));
    reply.resolve(std::move(list));
    return true;
}

} // namespace commands::app
