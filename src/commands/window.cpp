/*
 * Registers the window_* commands, all run on the main thread. window_options builds
 * window_create's config from the application defaults, overriding only the keys that are present
 * and checking both sizes. on_window and query_window wrap a lambda so it runs on the window named
 * by the arguments, answering either nothing or one JSON value. A few commands act on the calling
 * window instead. The monitor and cursor commands look up a labelled window only so they fail when
 * it is missing, then ask the platform.
 */
#include "commands/builtin.h"

#include "app/application.h"
#include "commands/window_lookup.h"

#include <fmt/format.h>

namespace commands {

using bridge::Args;
using bridge::Call;
using bridge::json;

namespace {

// X11 and GTK take sizes up to 32767 pixels; zero or less is no window at all.
constexpr double max_extent = 32767;

core::Result<void> check_extent(Args const& args, char const* key, double value) {
    // The negated range test also refuses NaN, which fails every comparison; 0, -5 and 40000 are
    // refused, while 1 and 32767 pass.
    if (!(value >= 1 && value <= max_extent))
        return core::error(args.invalid(
            key, fmt::format("{} is not a window size, expected 1 to {} pixels", value, max_extent)));
    return {};
}

core::Result<platform::WindowConfig> window_options(app::Context const& context, Args const& args) {
    auto options = LG_TRY(args.required<json>("options"));
    if (!options.is_object())
        return core::error(
            args.invalid("options", "invalid type: " + bridge::describe(options) + ", expected a map"));
    // Starts from the application's defaults, so an omitted key keeps its default value.
    platform::WindowConfig config = context.window_defaults;
    Args o("window_create", options);
    // Each helper leaves the field untouched when the key is absent, and fails when the key has
    // the wrong type.
    auto text = [&](char const* key, std::string& out) -> core::Result<void> {
        if (auto v = LG_TRY(o.optional<std::string>(key)))
            out = *v;
        return {};
    };
    auto number = [&](char const* key, double& out) -> core::Result<void> {
        if (auto v = LG_TRY(o.optional<double>(key)))
            out = *v;
        return {};
    };
    auto flag = [&](char const* key, bool& out) -> core::Result<void> {
        if (auto v = LG_TRY(o.optional<bool>(key)))
            out = *v;
        return {};
    };
    LG_TRY(text("label", config.label));
    LG_TRY(text("url", config.url));
    if (auto t = LG_TRY(o.optional<std::string>("title")))
        config.title = *t;
    LG_TRY(number("width", config.width));
    LG_TRY(number("height", config.height));
    // The check runs after both sizes are read, so it tests the final values, including defaults
    // that were not overridden.
    for (auto [key, value] : {std::pair{"width", config.width}, std::pair{"height", config.height}})
        LG_TRY(check_extent(o, key, value));
    // Maps each option key to its WindowConfig flag so a single loop reads all of them.
    std::pair<char const*, bool platform::WindowConfig::*> const flags[] = {
        {"center", &platform::WindowConfig::center},
        {"resizable", &platform::WindowConfig::resizable},
        {"maximizable", &platform::WindowConfig::maximizable},
        {"minimizable", &platform::WindowConfig::minimizable},
        {"closable", &platform::WindowConfig::closable},
        {"fullscreen", &platform::WindowConfig::fullscreen},
        {"maximized", &platform::WindowConfig::maximized},
        {"focus", &platform::WindowConfig::focus},
        {"visible", &platform::WindowConfig::visible},
        {"decorations", &platform::WindowConfig::decorations},
        {"transparent", &platform::WindowConfig::transparent},
        {"alwaysOnTop", &platform::WindowConfig::always_on_top},
        {"alwaysOnBottom", &platform::WindowConfig::always_on_bottom},
        {"visibleOnAllWorkspaces", &platform::WindowConfig::visible_on_all_workspaces},
        {"contentProtected", &platform::WindowConfig::content_protected},
        {"skipTaskbar", &platform::WindowConfig::skip_taskbar},
        {"dragDropEnabled", &platform::WindowConfig::drag_drop_enabled},
    };
    for (auto [key, member] : flags)
        LG_TRY(flag(key, config.*member));
    // Checked after reading, so an empty default label with no "label" key also fails.
    if (config.label.empty())
        return core::error(o.invalid("label", "a window label must not be empty"));
    return config;
}

// Commands on the labelled window. act: void or core::Result<void>(Window&[, Args const&]); they answer
// nothing.
template <typename F>
void on_window(app::Commands& commands, app::Application& app, std::string name, F act) {
    // if constexpr picks the call by signature: the two-argument form returns its Result, and the
    // one-argument form is called only for its effect. A missing window fails before act runs.
    commands.add(std::move(name), app::On::Main,
                 [&app, act](Call const&, Args const& args) -> core::Result<void> {
                     auto* w = LG_TRY(labelled_window(app, args));
                     if constexpr (std::is_invocable_v<F, platform::Window&, Args const&>)
                         return act(*w, args);
                     else
                         act(*w);
                     return {};
                 });
}

// Commands that read one property of the labelled window.
template <typename F>
void query_window(app::Commands& commands, app::Application& app, std::string name, F read) {
    commands.add(std::move(name), app::On::Main,
                 [&app, read](Call const&, Args const& args) -> core::Result<json> {
                     // The value read must convert to json; a failed window lookup is returned
                     // unchanged.
                     return json(read(*LG_TRY(labelled_window(app, args))));
                 });
}

} // namespace

void register_window_commands(app::Application& app, app::Commands& commands) {
    commands.add("window_list", app::On::Main, [&app](Call const&, Args const&) -> core::Result<json> {
        return json(app.window_labels());
    });
    commands.add("window_create", app::On::Main, [&app](Call const&, Args const& args) -> core::Result<json> {
        auto config = LG_TRY(window_options(app.context(), args));
        LG_TRY(app.create_window(config));
        return json(nullptr);
    });
    commands.add("window_start_dragging", app::On::Main,
                 [&app](Call const& call, Args const&) -> core::Result<json> {
                     LG_TRY(calling_window(app, call))->start_dragging();
                     return json(nullptr);
                 });
    commands.add("window_toggle_maximize", app::On::Main,
                 [&app](Call const& call, Args const&) -> core::Result<json> {
                     LG_TRY(calling_window(app, call))->toggle_maximize();
                     return json(nullptr);
                 });

    on_window(commands, app, "window_show", [](platform::Window& w) { w.show(); });
    on_window(commands, app, "window_hide", [](platform::Window& w) { w.hide(); });
    on_window(commands, app, "window_set_focus", [](platform::Window& w) { w.set_focus(); });
    on_window(commands, app, "window_set_content_protected",
              [](platform::Window& w, Args const& a) -> core::Result<void> {
                  w.set_content_protected(LG_TRY(a.required<bool>("value")));
                  return {};
              });

    query_window(commands, app, "window_is_visible", [](platform::Window& w) { return w.is_visible(); });
    query_window(commands, app, "window_title", [](platform::Window& w) { return w.title(); });
    query_window(commands, app, "window_theme", [](platform::Window& w) {
        // Any theme other than Dark is reported as "light".
        return std::string(w.theme() == platform::Theme::Dark ? "dark" : "light");
    });
    query_window(commands, app, "window_scale_factor", [](platform::Window& w) { return w.scale_factor(); });
    query_window(commands, app, "window_inner_position",
                 [](platform::Window& w) { return to_json(w.inner_position()); });
    query_window(commands, app, "window_outer_position",
                 [](platform::Window& w) { return to_json(w.outer_position()); });
    query_window(commands, app, "window_inner_size",
                 [](platform::Window& w) { return to_json(w.inner_size()); });
    query_window(commands, app, "window_outer_size",
                 [](platform::Window& w) { return to_json(w.outer_size()); });
    query_window(commands, app, "window_is_fullscreen",
                 [](platform::Window& w) { return w.is_fullscreen(); });
    query_window(commands, app, "window_is_maximized", [](platform::Window& w) { return w.is_maximized(); });
    query_window(commands, app, "window_is_minimized", [](platform::Window& w) { return w.is_minimized(); });
    query_window(commands, app, "window_is_focused", [](platform::Window& w) { return w.is_focused(); });
    query_window(commands, app, "window_is_decorated", [](platform::Window& w) { return w.is_decorated(); });
    query_window(commands, app, "window_is_resizable", [](platform::Window& w) { return w.is_resizable(); });
    query_window(commands, app, "window_is_maximizable",
                 [](platform::Window& w) { return w.is_maximizable(); });
    query_window(commands, app, "window_is_minimizable",
                 [](platform::Window& w) { return w.is_minimizable(); });
    query_window(commands, app, "window_is_closable", [](platform::Window& w) { return w.is_closable(); });
    query_window(commands, app, "window_is_enabled", [](platform::Window& w) { return w.is_enabled(); });
    query_window(commands, app, "window_is_always_on_top",
                 [](platform::Window& w) { return w.is_always_on_top(); });
    query_window(commands, app, "window_current_monitor",
                 [](platform::Window& w) { return to_json(w.current_monitor()); });

    commands.add("window_primary_monitor", app::On::Main,
                 [&app](Call const&, Args const& args) -> core::Result<json> {
                     // The window is looked up only so a missing one fails; the answer does not
                     // depend on it.
                     LG_TRY(labelled_window(app, args));
                     return to_json(app.platform().primary_monitor());
                 });
    commands.add("window_available_monitors", app::On::Main,
                 [&app](Call const&, Args const& args) -> core::Result<json> {
                     LG_TRY(labelled_window(app, args));
                     json list = json::array();
                     for (auto const& m : app.platform().monitors())
                         list.push_back(to_json(m));
                     return list;
                 });
    commands.add(
        "window_monitor_from_point", app::On::Main,
        [&app](Call const&, Args const& args) -> core::Result<json> {
            LG_TRY(labelled_window(app, args));
            auto x = LG_TRY(args.required<double>("x"));
            auto y = LG_TRY(args.required<double>("y"));
            // Coordinates are truncated toward zero: 10.9 becomes 10 and -0.5 becomes 0.
            return to_json(app.platform().monitor_from_point({static_cast<int>(x), static_cast<int>(y)}));
        });
    commands.add("window_cursor_position", app::On::Main,
                 [&app](Call const&, Args const& args) -> core::Result<json> {
                     LG_TRY(labelled_window(app, args));
                     return to_json(app.platform().cursor_position());
                 });

    // Offered by the window facility but never granted to the pages.
    on_window(commands, app, "window_close", [](platform::Window& w) { w.close(); });
    on_window(commands, app, "window_destroy", [](platform::Window& w) { w.close(); });
    on_window(commands, app, "window_center", [](platform::Window& w) { w.center(); });
    on_window(commands, app, "window_minimize", [](platform::Window& w) { w.set_minimized(true); });
    on_window(commands, app, "window_maximize", [](platform::Window& w) { w.set_maximized(true); });
    on_window(commands, app, "window_unmaximize", [](platform::Window& w) { w.set_maximized(false); });
    on_window(commands, app, "window_set_title",
              [](platform::Window& w, Args const& a) -> core::Result<void> {
                  w.set_title(LG_TRY(a.required<std::string>("value")));
                  return {};
              });
    on_window(commands, app, "window_set_size", [](platform::Window& w, Args const& a) -> core::Result<void> {
        // Width and height come as integers from a nested "value" object and are checked like
        // window_create's sizes; `{"width": 800, "height": 0}` fails on height.
        auto v = LG_TRY(a.required<json>("value"));
        Args size("window_set_size", v);
        auto const width = LG_TRY(size.required<int>("width"));
        auto const height = LG_TRY(size.required<int>("height"));
        LG_TRY(check_extent(size, "width", width));
        LG_TRY(check_extent(size, "height", height));
        w.set_inner_size({width, height});
        return {};
    });
    on_window(commands, app, "window_set_position",
              [](platform::Window& w, Args const& a) -> core::Result<void> {
                  auto v = LG_TRY(a.required<json>("value"));
                  Args pos("window_set_position", v);
                  // Braced initialisation reads x before y, so a missing x is reported first.
                  // Position has no range check, so negative coordinates are passed on.
                  w.set_outer_position({LG_TRY(pos.required<int>("x")), LG_TRY(pos.required<int>("y"))});
                  return {};
              });
}

} // namespace commands
