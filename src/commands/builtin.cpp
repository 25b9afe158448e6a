#include "commands/builtin.h"

#include "app/application.h"
#include "app/events.h"
#include "commands/image_resource.h"
#include "commands/menu.h"
#include "app/pages.h"
#include "core/files.h"
#include "core/paths.h"
#include "desktop/directories.h"

#include <fmt/format.h>
#include <glib.h>

namespace app {
namespace {

using bridge::Args;
using bridge::Call;
using bridge::json;
using bridge::Reply;

json to_json(platform::Position p) { return json{{"x", p.x}, {"y", p.y}}; }
json to_json(platform::Size s) { return json{{"width", s.width}, {"height", s.height}}; }
json to_json(platform::Monitor const& m) {
    json j = json::object();
    j["name"] = m.name;
    j["size"] = to_json(m.size);
    j["position"] = to_json(m.position);
    j["workArea"] = json{{"position", to_json(m.work_position)}, {"size", to_json(m.work_size)}};
    j["scaleFactor"] = m.scale_factor;
    return j;
}
json to_json(std::optional<platform::Monitor> const& m) { return m ? to_json(*m) : json(nullptr); }

// Registers a command whose body returns a Result; the answer follows from it.
template<typename F>
void command(Application& app, std::string name, F body) {
    app.bridge().register_command(std::move(name), [&app, body](Call const& call, Reply const& reply) {
        Args args(call.command, call.args);
        reply.finish(body(app, call, args));
    });
}

Result<platform::Window*> labelled_window(Application& app, Args const& args) {
    auto label = LG_TRY(args.required<std::string>("label"));
    if (auto* w = app.window(label))
        return w;
    return error("window not found");
}

Result<platform::Window*> calling_window(Application& app, Call const& call) {
    if (auto* w = app.window(call.caller.window_label))
        return w;
    return error("window not found");
}

// Window commands that read one property of the labelled window.
template<typename F>
void window_query(Application& app, std::string name, F read) {
    command(app, std::move(name), [read](Application& a, Call const&, Args const& args) -> Result<json> {
        auto* w = LG_TRY(labelled_window(a, args));
        return json(read(*w));
    });
}

// Window commands that act on the labelled window and answer nothing.
template<typename F>
void window_action(Application& app, std::string name, F act) {
    command(app, std::move(name), [act](Application& a, Call const&, Args const& args) -> Result<json> {
        auto* w = LG_TRY(labelled_window(a, args));
        LG_TRY(act(*w, args));
        return json(nullptr);
    });
}

// X11 and GTK take sizes up to 32767 pixels; zero or less is no window at all.
constexpr double max_extent = 32767;

Result<void> check_extent(Args const& args, char const* key, double value) {
    if (!(value >= 1 && value <= max_extent))
        return error(args.invalid(key, fmt::format("{} is not a window size, expected 1 to {} pixels",
                                                   value, max_extent)));
    return {};
}

Result<WindowConfig> window_options(Context const& context, Args const& args) {
    auto options = LG_TRY(args.required<json>("options"));
    if (!options.is_object())
        return error(args.invalid("options", "invalid type: " + bridge::describe(options) + ", expected a map"));
    WindowConfig config = context.window_defaults;
    Args o("window_create", options);
    auto text = [&](char const* key, std::string& out) -> Result<void> {
        if (auto v = LG_TRY(o.optional<std::string>(key)))
            out = *v;
        return {};
    };
    auto number = [&](char const* key, double& out) -> Result<void> {
        if (auto v = LG_TRY(o.optional<double>(key)))
            out = *v;
        return {};
    };
    auto flag = [&](char const* key, bool& out) -> Result<void> {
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
    for (auto [key, value] : {std::pair{"width", config.width}, std::pair{"height", config.height}})
        LG_TRY(check_extent(o, key, value));
    std::pair<char const*, bool WindowConfig::*> const flags[] = {
        {"center", &WindowConfig::center},
        {"resizable", &WindowConfig::resizable},
        {"maximizable", &WindowConfig::maximizable},
        {"minimizable", &WindowConfig::minimizable},
        {"closable", &WindowConfig::closable},
        {"fullscreen", &WindowConfig::fullscreen},
        {"maximized", &WindowConfig::maximized},
        {"focus", &WindowConfig::focus},
        {"visible", &WindowConfig::visible},
        {"decorations", &WindowConfig::decorations},
        {"transparent", &WindowConfig::transparent},
        {"alwaysOnTop", &WindowConfig::always_on_top},
        {"alwaysOnBottom", &WindowConfig::always_on_bottom},
        {"visibleOnAllWorkspaces", &WindowConfig::visible_on_all_workspaces},
        {"contentProtected", &WindowConfig::content_protected},
        {"skipTaskbar", &WindowConfig::skip_taskbar},
        {"dragDropEnabled", &WindowConfig::drag_drop_enabled},
    };
    for (auto [key, member] : flags)
        LG_TRY(flag(key, config.*member));
    if (config.label.empty())
        return error(o.invalid("label", "a window label must not be empty"));
    return config;
}

void register_window_commands(Application& app) {
    command(app, "window_list", [](Application& a, Call const&, Args const&) -> Result<json> {
        return json(a.window_labels());
    });
    command(app, "window_create", [](Application& a, Call const&, Args const& args) -> Result<json> {
        auto config = LG_TRY(window_options(a.context(), args));
        LG_TRY(a.create_window(config));
        return json(nullptr);
    });
    command(app, "window_start_dragging", [](Application& a, Call const& call, Args const&) -> Result<json> {
        LG_TRY(calling_window(a, call))->start_dragging();
        return json(nullptr);
    });
    command(app, "window_toggle_maximize", [](Application& a, Call const& call, Args const&) -> Result<json> {
        LG_TRY(calling_window(a, call))->toggle_maximize();
        return json(nullptr);
    });

    auto none = [](platform::Window&, Args const&) -> Result<void> { return {}; };
    window_action(app, "window_show", [none](platform::Window& w, Args const& a) { w.show(); return none(w, a); });
    window_action(app, "window_hide", [none](platform::Window& w, Args const& a) { w.hide(); return none(w, a); });
    window_action(app, "window_set_focus",
                  [none](platform::Window& w, Args const& a) { w.set_focus(); return none(w, a); });
    window_action(app, "window_set_content_protected", [](platform::Window& w, Args const& a) -> Result<void> {
        w.set_content_protected(LG_TRY(a.required<bool>("value")));
        return {};
    });

    window_query(app, "window_is_visible", [](platform::Window& w) { return w.is_visible(); });
    window_query(app, "window_title", [](platform::Window& w) { return w.title(); });
    window_query(app, "window_theme", [](platform::Window& w) {
        return std::string(w.theme() == platform::Theme::Dark ? "dark" : "light");
    });
    window_query(app, "window_scale_factor", [](platform::Window& w) { return w.scale_factor(); });
    window_query(app, "window_inner_position", [](platform::Window& w) { return to_json(w.inner_position()); });
    window_query(app, "window_outer_position", [](platform::Window& w) { return to_json(w.outer_position()); });
    window_query(app, "window_inner_size", [](platform::Window& w) { return to_json(w.inner_size()); });
    window_query(app, "window_outer_size", [](platform::Window& w) { return to_json(w.outer_size()); });
    window_query(app, "window_is_fullscreen", [](platform::Window& w) { return w.is_fullscreen(); });
    window_query(app, "window_is_maximized", [](platform::Window& w) { return w.is_maximized(); });
    window_query(app, "window_is_minimized", [](platform::Window& w) { return w.is_minimized(); });
    window_query(app, "window_is_focused", [](platform::Window& w) { return w.is_focused(); });
    window_query(app, "window_is_decorated", [](platform::Window& w) { return w.is_decorated(); });
    window_query(app, "window_is_resizable", [](platform::Window& w) { return w.is_resizable(); });
    window_query(app, "window_is_maximizable", [](platform::Window& w) { return w.is_maximizable(); });
    window_query(app, "window_is_minimizable", [](platform::Window& w) { return w.is_minimizable(); });
    window_query(app, "window_is_closable", [](platform::Window& w) { return w.is_closable(); });
    window_query(app, "window_is_enabled", [](platform::Window& w) { return w.is_enabled(); });
    window_query(app, "window_is_always_on_top", [](platform::Window& w) { return w.is_always_on_top(); });
    window_query(app, "window_current_monitor", [](platform::Window& w) { return to_json(w.current_monitor()); });

    command(app, "window_primary_monitor", [](Application& a, Call const&, Args const& args) -> Result<json> {
        LG_TRY(labelled_window(a, args));
        return to_json(a.platform().primary_monitor());
    });
    command(app, "window_available_monitors", [](Application& a, Call const&, Args const& args) -> Result<json> {
        LG_TRY(labelled_window(a, args));
        json list = json::array();
        for (auto const& m : a.platform().monitors())
            list.push_back(to_json(m));
        return list;
    });
    command(app, "window_monitor_from_point", [](Application& a, Call const&, Args const& args) -> Result<json> {
        LG_TRY(labelled_window(a, args));
        auto x = LG_TRY(args.required<double>("x"));
        auto y = LG_TRY(args.required<double>("y"));
        return to_json(a.platform().monitor_from_point({static_cast<int>(x), static_cast<int>(y)}));
    });
    command(app, "window_cursor_position", [](Application& a, Call const&, Args const& args) -> Result<json> {
        LG_TRY(labelled_window(a, args));
        return to_json(a.platform().cursor_position());
    });

    // Offered by the window facility but never granted to the pages.
    window_action(app, "window_close", [none](platform::Window& w, Args const& a) { w.close(); return none(w, a); });
    window_action(app, "window_destroy", [none](platform::Window& w, Args const& a) { w.close(); return none(w, a); });
    window_action(app, "window_center", [none](platform::Window& w, Args const& a) { w.center(); return none(w, a); });
    window_action(app, "window_minimize",
                  [none](platform::Window& w, Args const& a) { w.set_minimized(true); return none(w, a); });
    window_action(app, "window_maximize",
                  [none](platform::Window& w, Args const& a) { w.set_maximized(true); return none(w, a); });
    window_action(app, "window_unmaximize",
                  [none](platform::Window& w, Args const& a) { w.set_maximized(false); return none(w, a); });
    window_action(app, "window_set_title", [](platform::Window& w, Args const& a) -> Result<void> {
        w.set_title(LG_TRY(a.required<std::string>("value")));
        return {};
    });
    window_action(app, "window_set_size", [](platform::Window& w, Args const& a) -> Result<void> {
        auto v = LG_TRY(a.required<json>("value"));
        Args size("window_set_size", v);
        auto const width = LG_TRY(size.required<int>("width"));
        auto const height = LG_TRY(size.required<int>("height"));
        LG_TRY(check_extent(size, "width", width));
        LG_TRY(check_extent(size, "height", height));
        w.set_inner_size({width, height});
        return {};
    });
    window_action(app, "window_set_position", [](platform::Window& w, Args const& a) -> Result<void> {
        auto v = LG_TRY(a.required<json>("value"));
        Args pos("window_set_position", v);
        w.set_outer_position({LG_TRY(pos.required<int>("x")), LG_TRY(pos.required<int>("y"))});
        return {};
    });
}

void register_webview_commands(Application& app) {
    command(app, "webview_list", [](Application& a, Call const&, Args const&) -> Result<json> {
        json list = json::array();
        for (auto const& label : a.window_labels())
            list.push_back(json{{"label", label}, {"windowLabel", label}});
        return list;
    });
    command(app, "webview_position", [](Application& a, Call const&, Args const& args) -> Result<json> {
        return to_json(LG_TRY(labelled_window(a, args))->inner_position());
    });
    command(app, "webview_size", [](Application& a, Call const&, Args const& args) -> Result<json> {
        return to_json(LG_TRY(labelled_window(a, args))->inner_size());
    });
    command(app, "webview_toggle_devtools", [](Application&, Call const&, Args const&) -> Result<json> {
        return error("developer tools are disabled in this build");
    });
}

void register_app_commands(Application& app) {
    command(app, "app_name", [](Application& a, Call const&, Args const&) -> Result<json> {
        return json(a.context().identity.product_name);
    });
    command(app, "app_version", [](Application& a, Call const&, Args const&) -> Result<json> {
        return json(a.context().identity.version);
    });
    command(app, "app_identifier", [](Application& a, Call const&, Args const&) -> Result<json> {
        return json(a.context().identity.identifier);
    });
    command(app, "app_framework_version", [](Application& a, Call const&, Args const&) -> Result<json> {
        return json(a.platform().framework_version());
    });
    command(app, "app_default_window_icon", [](Application& a, Call const& call, Args const&) -> Result<json> {
        auto const& icon = a.context().default_window_icon;
        if (icon.rgba.empty())
            return json(nullptr);
        platform::Image image{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
        return json(a.bridge().page_resources(call.caller.window_label).add(
            std::make_shared<ImageResource>(std::move(image))));
    });
}

void register_path_commands(Application& app) {
    command(app, "path_resolve_directory", [](Application& a, Call const&, Args const& args) -> Result<json> {
        auto kind = LG_TRY(args.required<std::uint16_t>("directory"));
        if (kind < 1 || kind > 23)
            return error(args.invalid("directory", fmt::format("invalid value: integer `{}`, expected 1 to 23", kind)));
        auto dir = LG_TRY(desktop::resolve_directory(static_cast<desktop::DirectoryKind>(kind),
                                                   a.context().identity.identifier));
        return json(dir.string());
    });
    namespace fs = std::filesystem;
    command(app, "path_resolve", [](Application&, Call const&, Args const& args) -> Result<json> {
        fs::path out = fs::current_path();
        for (auto const& p : LG_TRY(args.required<std::vector<std::string>>("paths")))
            out = fs::path(p).is_absolute() ? fs::path(p) : out / p;
        auto s = out.lexically_normal().string();
        if (s.size() > 1 && s.ends_with('/'))
            s.pop_back();
        return json(s);
    });
    command(app, "path_normalize", [](Application&, Call const&, Args const& args) -> Result<json> {
        auto p = LG_TRY(args.required<std::string>("path"));
        return json(p.empty() ? std::string(".") : fs::path(p).lexically_normal().string());
    });
    command(app, "path_join", [](Application&, Call const&, Args const& args) -> Result<json> {
        fs::path out;
        for (auto const& p : LG_TRY(args.required<std::vector<std::string>>("paths")))
            out /= fs::path(p).is_absolute() ? fs::path(p).relative_path() : fs::path(p);
        return json(out.lexically_normal().string());
    });
    command(app, "path_dirname", [](Application&, Call const&, Args const& args) -> Result<json> {
        auto p = fs::path(LG_TRY(args.required<std::string>("path")));
        if (!p.has_parent_path() || p.parent_path() == p)
            return error("cannot get the parent directory");
        return json(p.parent_path().string());
    });
    command(app, "path_extname", [](Application&, Call const&, Args const& args) -> Result<json> {
        auto ext = fs::path(LG_TRY(args.required<std::string>("path"))).extension().string();
        if (ext.empty())
            return error("the path has no extension");
        return json(ext.substr(1));
    });
    command(app, "path_basename", [](Application&, Call const&, Args const& args) -> Result<json> {
        auto p = fs::path(LG_TRY(args.required<std::string>("path")));
        auto name = p.filename().string();
        if (name.empty())
            return error("the path has no file name");
        if (auto ext = LG_TRY(args.optional<std::string>("ext")); ext && name.ends_with(*ext))
            name.resize(name.size() - ext->size());
        return json(name);
    });
    command(app, "path_is_absolute", [](Application&, Call const&, Args const& args) -> Result<json> {
        return json(fs::path(LG_TRY(args.required<std::string>("path"))).is_absolute());
    });
}

void register_event_commands(Application& app) {
    auto event_name = [](Args const& args) -> Result<std::string> {
        auto name = LG_TRY(args.required<std::string>("event"));
        if (!is_valid_event_name(name))
            return error(args.invalid("event", "Event name must include only alphanumeric characters, `-`, `/`, "
                                               "`:` and `_`."));
        return name;
    };
    auto target_label = [](Args const& args) -> Result<std::optional<std::string>> {
        auto target = LG_TRY(args.optional<json>("target"));
        if (!target)
            return std::optional<std::string>{};
        if (target->is_string())
            return std::optional<std::string>(target->get<std::string>());
        if (target->is_object() && target->contains("label") && (*target)["label"].is_string())
            return std::optional<std::string>((*target)["label"].get<std::string>());
        if (target->is_object() && target->value("kind", "") == "Any")
            return std::optional<std::string>{};
        return error(args.invalid("target", "expected a window label"));
    };
    command(app, "event_listen", [=](Application& a, Call const& call, Args const& args) -> Result<json> {
        auto name = LG_TRY(event_name(args));
        auto target = LG_TRY(target_label(args));
        auto channel = LG_TRY(a.bridge().channel(args, "handler", call.caller));
        return json(a.events().listen(std::move(name), std::move(target), std::move(channel)));
    });
    command(app, "event_unlisten", [=](Application& a, Call const&, Args const& args) -> Result<json> {
        auto name = LG_TRY(event_name(args));
        a.events().unlisten(name, LG_TRY(args.required<std::uint32_t>("eventId")));
        return json(nullptr);
    });
    command(app, "event_emit", [=](Application& a, Call const&, Args const& args) -> Result<json> {
        auto name = LG_TRY(event_name(args));
        a.events().emit(name, LG_TRY(args.optional<json>("payload")).value_or(nullptr));
        return json(nullptr);
    });
    command(app, "event_emit_to", [=](Application& a, Call const&, Args const& args) -> Result<json> {
        auto name = LG_TRY(event_name(args));
        auto target = LG_TRY(target_label(args));
        a.events().emit(name, LG_TRY(args.optional<json>("payload")).value_or(nullptr), target);
        return json(nullptr);
    });
}

} // namespace

Result<std::string> image_file_bytes(std::string const& path, Context const& context) {
    // A relative path names one of the page's own embedded files.
    if (!std::filesystem::path(path).is_absolute()) {
        auto const key = std::filesystem::path("/" + path).lexically_normal().string();
        for (auto const& asset : context.assets)
            if (asset.path == key)
                return decompress(asset);
        return error(fmt::format("cannot read the image {}: no such page file", path));
    }
    auto folders = paths::own_dirs(context.identity.identifier);
    for (auto const& dir : icon_theme_dirs())
        folders.push_back(dir);
    auto const file = paths::confine(path, folders);
    if (!file)
        return error(fmt::format("cannot read the image {}: it is neither in Lark Gate's own folders nor in an "
                                 "icon theme folder",
                                 path));
    auto bytes = files::read_bounded(*file, image_file_limit);
    if (!bytes)
        return error(fmt::format("cannot read the image {}: {}", path, bytes.error()));
    return bytes;
}

std::vector<std::filesystem::path> icon_theme_dirs() {
    std::vector<std::filesystem::path> dirs;
    dirs.push_back(std::filesystem::path(g_get_user_data_dir()) / "icons");
    dirs.push_back(std::filesystem::path(g_get_home_dir()) / ".icons");
    for (auto const* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
        dirs.push_back(std::filesystem::path(*dir) / "icons");
        dirs.push_back(std::filesystem::path(*dir) / "pixmaps");
    }
    return dirs;
}

namespace {

void register_image_commands(Application& app) {
    auto add = [](Application& a, Call const& call, platform::Image image) {
        return json(a.bridge().page_resources(call.caller.window_label).add(
            std::make_shared<ImageResource>(std::move(image))));
    };
    command(app, "image_new", [add](Application& a, Call const& call, Args const& args) -> Result<json> {
        auto rgba = LG_TRY(args.required<std::vector<std::uint8_t>>("rgba"));
        auto width = LG_TRY(args.required<std::uint32_t>("width"));
        auto height = LG_TRY(args.required<std::uint32_t>("height"));
        if (std::uint64_t{width} * height * 4 != rgba.size())
            return error(fmt::format("the image data has {} bytes, but {}x{} RGBA needs {}", rgba.size(), width,
                                     height, std::uint64_t{width} * height * 4));
        return add(a, call, platform::Image{width, height, std::move(rgba)});
    });
    command(app, "image_from_bytes", [add](Application& a, Call const& call, Args const& args) -> Result<json> {
        auto bytes = LG_TRY(args.required<std::vector<std::uint8_t>>("bytes"));
        return add(a, call, LG_TRY(a.platform().decode_image(bytes)));
    });
    // File work, on the workers: a slow disk must not stall the windows.
    app.bridge().register_command("image_from_path", [&app, add](Call const& call, Reply const& reply) {
        app.workers().post([&app, add, call, reply] {
            Args args(call.command, call.args);
            auto bytes = [&]() -> Result<std::string> {
                return image_file_bytes(LG_TRY(args.required<std::string>("path")), app.context());
            }();
            if (!bytes)
                return reply.reject(bytes.error());
            auto const* data = reinterpret_cast<std::uint8_t const*>(bytes->data());
            auto image = app.platform().decode_image({data, bytes->size()});
            if (!image)
                return reply.reject(image.error());
            // Resource tables are the main thread's.
            app.platform().post([&app, add, call, reply, image = std::move(*image)]() mutable {
                reply.resolve(add(app, call, std::move(image)));
            });
        });
    });
    command(app, "image_rgba", [](Application& a, Call const& call, Args const& args) -> Result<json> {
        auto rid = LG_TRY(args.required<std::uint32_t>("rid"));
        auto image = LG_TRY(a.bridge().page_resources(call.caller.window_label).get<ImageResource>(rid));
        return json(image->image.rgba);
    });
    command(app, "image_size", [](Application& a, Call const& call, Args const& args) -> Result<json> {
        auto rid = LG_TRY(args.required<std::uint32_t>("rid"));
        auto image = LG_TRY(a.bridge().page_resources(call.caller.window_label).get<ImageResource>(rid));
        return json{{"width", image->image.width}, {"height", image->image.height}};
    });
}

void register_resource_commands(Application& app) {
    command(app, "resource_close", [](Application& a, Call const& call, Args const& args) -> Result<json> {
        auto rid = LG_TRY(args.required<std::uint32_t>("rid"));
        LG_TRY(a.bridge().close_resource(call.caller.window_label, rid));
        return json(nullptr);
    });
}

} // namespace

void register_builtin_commands(Application& app) {
    register_window_commands(app);
    register_webview_commands(app);
    register_app_commands(app);
    register_path_commands(app);
    register_event_commands(app);
    register_image_commands(app);
    register_resource_commands(app);
    register_menu_commands(app);
}

} // namespace app
