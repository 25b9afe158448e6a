// Build-time generator: turns config/app.json and the first PNG icon into C++ that builds the
// application context. Nothing of config/ is read at run time.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

using nlohmann::json;

namespace {

std::string literal(std::string const& s) {
    // Raw-free escaping keeps the generated file valid for any configured text.
    std::string out = "std::string(\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += "\")";
    return out;
}

std::string opt_literal(json const& v) {
    if (v.is_null())
        return "std::nullopt";
    return literal(v.get<std::string>());
}

std::string boolean(json const& w, char const* key) {
    return w.at(key).get<bool>() ? "true" : "false";
}

std::string window_code(json const& w) {
    std::ostringstream o;
    o << "[] { WindowConfig w;\n";
    o << "    w.label = " << literal(w.at("label")) << ";\n";
    o << "    w.url = " << literal(w.at("url")) << ";\n";
    o << "    w.title = " << opt_literal(w.at("title")) << ";\n";
    o << "    w.width = " << w.at("width").get<double>() << ";\n";
    o << "    w.height = " << w.at("height").get<double>() << ";\n";
    static constexpr std::pair<char const*, char const*> flags[] = {
        {"create", "create"},
        {"center", "center"},
        {"resizable", "resizable"},
        {"maximizable", "maximizable"},
        {"minimizable", "minimizable"},
        {"closable", "closable"},
        {"fullscreen", "fullscreen"},
        {"maximized", "maximized"},
        {"focus", "focus"},
        {"visible", "visible"},
        {"decorations", "decorations"},
        {"transparent", "transparent"},
        {"shadow", "shadow"},
        {"alwaysOnTop", "always_on_top"},
        {"alwaysOnBottom", "always_on_bottom"},
        {"visibleOnAllWorkspaces", "visible_on_all_workspaces"},
        {"contentProtected", "content_protected"},
        {"skipTaskbar", "skip_taskbar"},
        {"acceptFirstMouse", "accept_first_mouse"},
        {"dragDropEnabled", "drag_drop_enabled"},
        {"hiddenTitle", "hidden_title"},
        {"zoomHotkeysEnabled", "zoom_hotkeys_enabled"},
        {"incognito", "incognito"},
        {"browserExtensionsEnabled", "browser_extensions_enabled"},
        {"useHttpsScheme", "use_https_scheme"},
        {"javascriptDisabled", "javascript_disabled"},
        {"allowLinkPreview", "allow_link_preview"},
    };
    for (auto [key, member] : flags)
        o << "    w." << member << " = " << boolean(w, key) << ";\n";
    o << "    w.title_bar_style = " << literal(w.at("titleBarStyle")) << ";\n";
    o << "    w.theme = " << opt_literal(w.at("theme")) << ";\n";
    o << "    return w; }()";
    return o.str();
}

std::string string_list(json const& list) {
    std::string out = "{";
    for (auto const& s : list)
        out += literal(s.get<std::string>()) + ", ";
    return out + "}";
}

std::string json_literal(json const& value) {
    return "nlohmann::json::parse(" + literal(value.dump()) + ")";
}

// Resolves the named permission sets into one table: one grant per command and set, and one scope
// entry per scoped command.
std::string permissions_code(std::filesystem::path const& config_dir, json const& capability_names) {
    std::ostringstream o;
    o << "[] {\n    bridge::PermissionTable t;\n";
    std::uint32_t next_scope = 1;
    for (auto const& name : capability_names) {
        auto const file = config_dir / "capabilities" / (name.get<std::string>() + ".json");
        std::ifstream in(file);
        if (!in)
            throw std::runtime_error("missing permission set " + file.string());
        json const cap = json::parse(in);
        if (cap.at("identifier") != name)
            throw std::runtime_error(file.string() + ": identifier does not match its name");
        bool const local = cap.value("local", true);
        o << "    {\n        bridge::Grant g;\n";
        o << "        g.context.origin = bridge::Origin::" << (local ? "Local" : "Remote") << ";\n";
        o << "        g.context.remote_urls = " << string_list(cap.at("remote").at("urls")) << ";\n";
        o << "        g.windows = " << string_list(cap.at("windows")) << ";\n";
        o << "        g.webviews = " << string_list(cap.at("webviews")) << ";\n";
        json const scopes = cap.value("scopes", json::object());
        for (auto const& [facility, commands] : cap.at("permissions").items())
            for (auto const& command : commands) {
                auto const cmd = command.get<std::string>();
                if (scopes.contains(cmd)) {
                    auto const& scope = scopes.at(cmd);
                    std::uint32_t const id = next_scope++;
                    o << "        t.scopes[" << id << "] = bridge::Scope{{";
                    for (auto const& e : scope.value("allow", json::array()))
                        o << json_literal(e) << ", ";
                    o << "}, {";
                    for (auto const& e : scope.value("deny", json::array()))
                        o << json_literal(e) << ", ";
                    o << "}};\n";
                    o << "        { auto s = g; s.scope = " << id << "; t.allowed[" << literal(cmd)
                      << "].push_back(std::move(s)); }\n";
                } else {
                    o << "        t.allowed[" << literal(cmd) << "].push_back(g);\n";
                }
            }
        o << "    }\n";
    }
    o << "    return t;\n}()";
    return o.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: gen_context <config/app.json> <out.cpp> <version>\n";
        return 2;
    }
    std::filesystem::path config_path = argv[1];
    json config;
    try {
        std::ifstream in(config_path);
        config = json::parse(in);
    } catch (std::exception const& e) {
        std::cerr << "gen_context: " << config_path << ": " << e.what() << "\n";
        return 1;
    }

    std::string first_png;
    for (auto const& icon : config.at("bundle").at("icon"))
        if (icon.get<std::string>().ends_with(".png")) {
            first_png = icon.get<std::string>();
            break;
        }
    if (first_png.empty()) {
        std::cerr << "gen_context: no PNG icon configured\n";
        return 1;
    }
    GError* error = nullptr;
    auto icon_path = (config_path.parent_path() / first_png).string();
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(icon_path.c_str(), &error);
    if (!loaded) {
        std::cerr << "gen_context: " << icon_path << ": " << error->message << "\n";
        return 1;
    }
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(loaded) ? g_object_ref(loaded)
                                                       : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    int const width = gdk_pixbuf_get_width(rgba);
    int const height = gdk_pixbuf_get_height(rgba);
    int const stride = gdk_pixbuf_get_rowstride(rgba);
    guchar const* pixels = gdk_pixbuf_read_pixels(rgba);

    std::ostringstream o;
    o << "// Generated from config/ by gen_context. Do not edit.\n";
    o << "#include \"app/context.h\"\n\nnamespace app {\nnamespace {\n";
    o << "constexpr std::uint8_t icon_rgba[" << width * height * 4 << "] = {";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 4; ++x)
            o << static_cast<unsigned>(pixels[y * stride + x]) << ",";
    o << "};\n}\n\n";
    g_object_unref(rgba);

    o << "Context generated_context() {\n    Context c;\n";
    o << "    c.identity = Identity{" << literal(config.at("productName")) << ", "
      << literal(std::string(argv[3])) << ", " << literal(config.at("packageName")) << ", "
      << literal(config.at("identifier")) << "};\n";
    o << "    c.frontend_dist = " << literal(config.at("build").at("frontendDist")) << ";\n";
    o << "    c.dev_url = " << literal(config.at("build").at("devUrl")) << ";\n";
    o << "    c.bundle_icons = " << string_list(config.at("bundle").at("icon")) << ";\n";
    o << "    c.capabilities = " << string_list(config.at("security").at("capabilities")) << ";\n";
    o << "    c.sql_preload = " << string_list(config.at("plugins").at("sql").at("preload")) << ";\n";
    o << "    c.window_defaults = " << window_code(config.at("windowDefaults")) << ";\n";
    for (auto const& w : config.at("windows"))
        o << "    c.windows.push_back(" << window_code(w) << ");\n";
    try {
        o << "    c.permissions = "
          << permissions_code(config_path.parent_path(), config.at("security").at("capabilities")) << ";\n";
    } catch (std::exception const& e) {
        std::cerr << "gen_context: " << e.what() << "\n";
        return 1;
    }
    o << "    c.assets = embedded_assets();\n";
    o << "    c.default_window_icon = Icon{" << width << ", " << height << ", icon_rgba};\n";
    o << "    return c;\n}\n\n} // namespace app\n";

    std::ofstream out(argv[2], std::ios::binary);
    out << o.str();
    return out ? 0 : 1;
}
