/*
 * Registers the menu_* commands over a shared State through a Registrar, and each command runs on
 * the main thread. Most read or change one Node resolved from the call's arguments, keeping the
 * Node's fields (text, enabled) and the toolkit item in step. MenuBuilder creates nodes and
 * entries, and lend() is called only after every step that can fail has succeeded. Commands for
 * menu bars and item icons are registered only to refuse with an explanatory error. The public
 * functions at the end build one State with a MenuHost of application hooks and register both menu
 * and tray commands over it.
 */
#include "commands/menu.h"

#include "app/application.h"

#include <fmt/format.h>

namespace commands {
namespace {

// A Menu carries no text, so menu_text and menu_set_text refuse it; every other kind passes.
core::Result<void> has_text(Node const& n) {
    if (n.kind == Kind::Menu)
        return core::error("a Menu has no text");
    return {};
}

// Only Check entries have a checked state. The error names the kind that was actually given.
core::Result<void> is_check(Node const& n) {
    if (n.kind != Kind::Check)
        return core::error(fmt::format("a {} has no checked state", name_of(n.kind)));
    return {};
}

// The position is read as an unsigned 32-bit value and widened to size_t for comparing with child
// counts.
core::Result<std::size_t> position_arg(Args const& args) {
    return LG_TRY(args.required<std::uint32_t>("position"));
}

void register_menus(app::Commands& commands, std::shared_ptr<State> const& state) {
    Registrar r{commands, state};
    // Answers the pair [rid, id] taken from the new node.
    r.command("menu_create", [](State& s, Call const& call, Args const& args) -> core::Result<json> {
        auto kind = LG_TRY(kind_arg(args));
        auto options = LG_TRY(args.optional<json>("options")).value_or(json::object());
        auto channel = LG_TRY(s.channel(args, "handler", call));
        // The builder works on the caller's resource table and the platform menus. An error from
        // s.menus() fails the call before anything is built.
        MenuBuilder b{s, call, s.table(call), *LG_TRY(s.menus()), {}};
        auto node = LG_TRY(b.node(kind, options, channel));
        b.lend();
        return json::array({node->rid, node->id});
    });

    r.command("menu_text", [](State& s, Call const& call, Args const& args) -> core::Result<json> {
        auto node = LG_TRY(node_arg(s, call, args));
        LG_TRY(has_text(*node));
        return json(node->text);
    });
    // The text is parsed before the kind is checked. Both the stored text and the toolkit item are
    // updated, so menu_text reads back the new text.
    r.node_action("menu_set_text", [](State&, Call const&, Args const& args, Node& n) -> core::Result<void> {
        auto text = LG_TRY(args.required<std::string>("text"));
        LG_TRY(has_text(n));
        n.text = text;
        n.item->set_text(text);
        return {};
    });
    r.command("menu_is_enabled", [](State& s, Call const& call, Args const& args) -> core::Result<json> {
        auto node = LG_TRY(node_arg(s, call, args));
        if (node->kind == Kind::Menu)
            return core::error("a Menu cannot be disabled");
        return json(node->enabled);
    });
    r.node_action("menu_set_enabled",
                  [](State&, Call const&, Args const& args, Node& n) -> core::Result<void> {
                      auto enabled = LG_TRY(args.required<bool>("enabled"));
                      if (n.kind == Kind::Menu)
                          return core::error("a Menu cannot be disabled");
                      n.enabled = enabled;
                      n.item->set_enabled(enabled);
                      return {};
                  });
    r.command("menu_is_checked", [](State& s, Call const& call, Args const& args) -> core::Result<json> {
        auto node = LG_TRY(node_arg(s, call, args));
        LG_TRY(is_check(*node));
        // Unlike text and enabled, the checked state has no copy on the Node; it is read from and
        // written to the toolkit item only.
        return json(node->item->is_checked());
    });
    r.node_action("menu_set_checked",
                  [](State&, Call const&, Args const& args, Node& n) -> core::Result<void> {
                      auto checked = LG_TRY(args.required<bool>("checked"));
                      LG_TRY(is_check(n));
                      n.item->set_checked(checked);
                      return {};
                  });
    r.node_action("menu_set_accelerator",
                  [](State&, Call const&, Args const& args, Node& n) -> core::Result<void> {
                      // An absent accelerator is passed as an empty string. Only MenuItem and
                      // Check take one, and the item's own result becomes the answer.
                      auto accelerator = LG_TRY(args.optional<std::string>("accelerator"));
                      if (n.kind != Kind::MenuItem && n.kind != Kind::Check)
                          return core::error(fmt::format("a {} has no accelerator", name_of(n.kind)));
                      return n.item->set_accelerator(accelerator.value_or(""));
                  });
    r.node_action("menu_set_icon", [](State&, Call const&, Args const&, Node&) -> core::Result<void> {
        return core::error("menu item icons are not supported by Lark Gate on Linux");
    });

    // Builds the append, prepend and insert actions from one body; where gives the insertion
    // position from the arguments and the node. The items are built before insert, and lend is
    // called only once insert has succeeded.
    auto add_items = [](auto where) {
        return [where](State& s, Call const& call, Args const& args, Node& n) -> core::Result<void> {
            auto items = LG_TRY(args.required<json>("items"));
            auto position = LG_TRY(where(args, n));
            MenuBuilder b{s, call, s.table(call), *LG_TRY(s.menus()), {}};
            // A node whose entries() is null cannot hold items. This check comes after the
            // position is parsed, so a bad position argument is reported first.
            if (!n.entries())
                return core::error(fmt::format("a {} has no items", name_of(n.kind)));
            LG_TRY(insert(n, LG_TRY(b.entries(items, nullptr)), position));
            b.lend();
            return {};
        };
    };
    // Appending uses the current child count, so the items go after the last child.
    r.node_action("menu_append", add_items([](Args const&, Node& n) -> core::Result<std::size_t> {
                      return n.children.size();
                  }));
    r.node_action("menu_prepend",
                  add_items([](Args const&, Node&) -> core::Result<std::size_t> { return 0; }));
    r.node_action("menu_insert", add_items([](Args const& a, Node&) -> core::Result<std::size_t> {
                      return position_arg(a);
                  }));

    r.node_action(
        "menu_remove", [](State& s, Call const& call, Args const& args, Node& n) -> core::Result<void> {
            // The item argument is resolved through the caller's table. The search compares node
            // pointers among direct children only, so an entry nested in a submenu is reported as
            // not in this menu.
            auto item = LG_TRY(pair_arg(s.table(call), args, "item", LG_TRY(args.required<json>("item"))));
            for (std::size_t i = 0; i < n.children.size(); ++i)
                if (n.children[i] == item) {
                    take_out(n, i);
                    return {};
                }
            return core::error(fmt::format("the menu item `{}` is not in this menu", item->id));
        });
    r.command("menu_remove_at", [](State& s, Call const& call, Args const& args) -> core::Result<json> {
        auto node = LG_TRY(node_arg(s, call, args));
        auto position = LG_TRY(position_arg(args));
        // An out-of-range position is not an error: it answers null and removes nothing. With 3
        // children, position 3 gives null and position 2 removes the last child.
        if (position >= node->children.size())
            return json(nullptr);
        // The child is held before take_out so its handle can still be built after removal.
        auto child = node->children[position];
        take_out(*node, position);
        return handle_of(s.table(call), child);
    });
    r.command("menu_items", [](State& s, Call const& call, Args const& args) -> core::Result<json> {
        auto node = LG_TRY(node_arg(s, call, args));
        json out = json::array();
        for (auto const& child : node->children)
            out.push_back(handle_of(s.table(call), child));
        return out;
    });
    r.command("menu_get", [](State& s, Call const& call, Args const& args) -> core::Result<json> {
        auto node = LG_TRY(node_arg(s, call, args));
        auto id = LG_TRY(args.required<std::string>("id"));
        // Depth first, so an entry inside a submenu is found too.
        std::function<std::shared_ptr<Node>(Node const&)> find = [&](Node const& n) -> std::shared_ptr<Node> {
            for (auto const& child : n.children) {
                if (child->id == id)
                    return child;
                if (auto inner = find(*child))
                    return inner;
            }
            return nullptr;
        };
        // find is a std::function so the lambda can call itself. It checks each child's id before
        // descending into that child, and returns the first match in that pre-order.
        auto found = find(*node);
        return found ? handle_of(s.table(call), found) : json(nullptr);
    });
    r.node_action(
        "menu_popup", [](State& s, Call const& call, Args const& args, Node& n) -> core::Result<void> {
            if (!n.entries())
                return core::error(fmt::format("a {} cannot pop up", name_of(n.kind)));
            // The window defaults to the caller's. A host without a window hook counts as having
            // no such window.
            auto label = LG_TRY(args.optional<std::string>("window")).value_or(call.caller.window_label);
            auto* window = s.host.window ? s.host.window(label) : nullptr;
            if (!window)
                return core::error("window not found");
            std::optional<platform::Position> at;
            if (auto given = LG_TRY(args.optional<json>("at"))) {
                // {x, y} and {Logical: {x, y}} are logical pixels of the window; {Physical: {x, y}} physical
                // ones.
                double const scale = window->scale_factor() > 0 ? window->scale_factor() : 1;
                // A scale factor of zero or less is treated as 1. Physical coordinates are divided
                // by the scale to become logical; logical ones are used as given.
                double per_unit = 1;
                json point = *given;
                if (point.is_object() && point.size() == 1 &&
                    (point.contains("Logical") || point.contains("Physical"))) {
                    per_unit = point.contains("Physical") ? 1 / scale : 1;
                    // The single wrapper key is unwrapped. At scale 2, {Physical:{x:200,y:100}}
                    // becomes the point {x:200,y:100} with per_unit 0.5.
                    point = point.begin().value();
                }
                if (!point.is_object() || !point.contains("x") || !point.contains("y") ||
                    !point["x"].is_number() || !point["y"].is_number())
                    return core::error(args.invalid("at", "expected a position `{x, y}`"));
                auto const origin = window->inner_position();
                // The window's inner position is divided by the scale, the point is added, and the
                // sum is truncated to int. For example, origin x 300 at scale 2 plus logical x 40
                // gives 150 + 40 = 190.
                at = platform::Position{
                    static_cast<int>(origin.x / scale + point["x"].get<double>() * per_unit),
                    static_cast<int>(origin.y / scale + point["y"].get<double>() * per_unit)};
            }
            // When no "at" is given, nullopt is passed to popup.
            n.entries()->popup(at);
            return {};
        });

    // Menu bars belong to macOS's application menu; GTK windows here have none.
    r.command("menu_create_default", [](State&, Call const&, Args const&) -> core::Result<json> {
        return core::error("there is no default menu on Linux: it is the macOS application menu");
    });
    // Each name becomes a node action that always fails with its text. The node argument is still
    // resolved first, so a bad node reports that error instead.
    std::pair<char const*, char const*> const menu_bars[] = {
        {"menu_set_as_app_menu", "there is no application menu on Linux"},
        {"menu_set_as_window_menu", "Lark Gate's windows have no menu bar on Linux"},
        {"menu_set_as_windows_menu",
         "there is no Windows menu on Linux: it belongs to the macOS application menu"},
        {"menu_set_as_help_menu", "there is no Help menu on Linux: it belongs to the macOS application menu"},
    };
    // text is captured by value in each lambda; it points to a string literal, which lives for the
    // whole program.
    for (auto [name, text] : menu_bars)
        r.node_action(name, [text](State&, Call const&, Args const&, Node&) -> core::Result<void> {
            return core::error(text);
        });
}

} // namespace

void register_menu_commands(app::Commands& commands, std::shared_ptr<State> const& state) {
    register_menus(commands, state);
}

// Menu and tray commands get the same State object.
void register_menu_and_tray_commands(app::Commands& commands, MenuHost host) {
    auto state = std::make_shared<State>(commands.bridge(), std::move(host));
    register_menu_commands(commands, state);
    register_tray_commands(commands, state);
}

void register_menu_and_tray_commands(app::Application& app, app::Commands& commands) {
    // The host's hooks, in order: the platform menus, window lookup by label, exit, the
    // application's own directories, and a menu lookup by label and id. The exit hook posts
    // app.exit(0) to the main loop instead of exiting inside the hook.
    register_menu_and_tray_commands(
        commands, MenuHost{[&app] { return app.platform().menus(); },
                           [&app](std::string const& label) { return app.window(label); },
                           // The click is still being handled inside the menu that exiting tears down.
                           [&app] { app.platform().post([&app] { app.exit(0); }); },
                           core::own_dirs(app.context().identity.identifier),
                           [&app](std::string const& label, std::string const& id) {
                               return app.menu_without_page(label, id);
                           }});
}

} // namespace commands
