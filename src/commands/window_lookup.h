/*
 * Turns platform geometry into the JSON objects pages receive, and finds the window a command acts
 * on: the one a "label" argument names, or the one the call came from. Both lookups fail with
 * "window not found" when the application has no window of that label.
 */
#pragma once

#include "app/application.h"

namespace commands {

// What the window and web view commands share: geometry as pages see it, and the window a call names.
inline bridge::json to_json(platform::Position p) {
    return bridge::json{{"x", p.x}, {"y", p.y}};
}
inline bridge::json to_json(platform::Size s) {
    return bridge::json{{"width", s.width}, {"height", s.height}};
}
inline bridge::json to_json(platform::Monitor const& m) {
    bridge::json j = bridge::json::object();
    j["name"] = m.name;
    j["size"] = to_json(m.size);
    j["position"] = to_json(m.position);
    j["workArea"] = bridge::json{{"position", to_json(m.work_position)}, {"size", to_json(m.work_size)}};
    j["scaleFactor"] = m.scale_factor;
    return j;
}
// An absent monitor becomes JSON null rather than an empty object, so a page can test for it
// directly.
inline bridge::json to_json(std::optional<platform::Monitor> const& m) {
    return m ? to_json(*m) : bridge::json(nullptr);
}

inline core::Result<platform::Window*> labelled_window(app::Application& app, bridge::Args const& args) {
    auto label = LG_TRY(args.required<std::string>("label"));
    if (auto* w = app.window(label))
        return w;
    return core::error("window not found");
}

inline core::Result<platform::Window*> calling_window(app::Application& app, bridge::Call const& call) {
    if (auto* w = app.window(call.caller.window_label))
        return w;
    return core::error("window not found");
}

} // namespace commands
