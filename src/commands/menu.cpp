#include "commands/menu.h"

#include "app/application.h"
#include "commands/image_resource.h"
#include "core/paths.h"
#include "platform/tray.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <set>

namespace app {
namespace {

using bridge::Args;
using bridge::Call;
using bridge::json;
using bridge::Reply;

enum class Kind { Menu, MenuItem, Predefined, Submenu, Check, Icon };

constexpr std::pair<Kind, char const*> kind_names[] = {
    {Kind::Menu, "Menu"},       {Kind::MenuItem, "MenuItem"}, {Kind::Predefined, "Predefined"},
    {Kind::Submenu, "Submenu"}, {Kind::Check, "Check"},       {Kind::Icon, "Icon"},
};

std::string name_of(Kind kind) {
    for (auto [k, name] : kind_names)
        if (k == kind)
            return name;
    return "?";
}

Result<Kind> parse_kind(Args const& args, std::string_view key, json const& value) {
    if (!value.is_string())
        return error(args.invalid(key, "invalid type: " + bridge::describe(value) + ", expected a string"));
    auto const text = value.get<std::string>();
    for (auto [k, name] : kind_names)
        if (text == name)
            return k;
    return error(args.invalid(key, fmt::format("unknown variant `{}`, expected one of `Menu`, `MenuItem`, "
                                               "`Predefined`, `Submenu`, `Check`, `Icon`",
                                               text)));
}

Result<Kind> kind_arg(Args const& args) {
    auto value = LG_TRY(args.required<json>("kind"));
    return parse_kind(args, "kind", value);
}

// A menu, submenu or entry lent to a page. A container holds its children; a child knows its
// container, which is how an entry is kept to one menu at a time.
class Node final : public bridge::Resource {
public:
    Node(Kind kind, std::string id) : kind(kind), id(std::move(id)) {}
    ~Node() override {
        for (auto& child : children) {
            child->parent = nullptr;
            if (auto* list = entries(); list && child->item)
                list->remove(*child->item);
        }
    }
    // The page lets go of its handle; the entry stays wherever it is shown.
    void close() override { closed = true; }

    platform::MenuHandle* entries() const { return menu ? menu.get() : item ? item->submenu() : nullptr; }

    Kind const kind;
    std::string const id;
    std::uint32_t rid{0};
    bool closed{false};
    std::string text;
    bool enabled{true};
    std::unique_ptr<platform::MenuHandle> menu;     // kind Menu
    std::unique_ptr<platform::MenuItemHandle> item; // every other kind
    std::vector<std::shared_ptr<Node>> children;
    Node* parent{nullptr};
    void const* shown_by{nullptr}; // the tray icon showing this menu
};

struct TrayRecord {
    std::string label;
    std::uint32_t rid;
};

struct State {
    State(bridge::Bridge& bridge, MenuHost host) : bridge(bridge), host(std::move(host)) {}
    bridge::Bridge& bridge;
    MenuHost host;
    // One native channel per page channel: each keeps its own message order.
    std::map<std::pair<std::string, std::uint32_t>, std::weak_ptr<bridge::Channel>> channels;
    std::map<std::string, TrayRecord, std::less<>> trays; // by tray id
    std::uint64_t next_id{1};

    bridge::ResourceTable& table(Call const& call) { return bridge.page_resources(call.caller.window_label); }

    // A tray's icon folder as a page names it: empty for the default, else inside the program's own
    // folders, as the folder is created.
    Result<std::string> icon_dir(std::string const& path) const {
        if (path.empty())
            return path;
        auto inside = paths::confine(path, host.icon_dirs);
        if (!inside)
            return error("cannot use the folder for the tray icon: " + inside.error());
        return inside->string();
    }

    Result<platform::MenuSystem*> menus() {
        if (auto* m = host.menus ? host.menus() : nullptr)
            return m;
        return error("menus and tray icons are not available on this platform");
    }

    Result<std::shared_ptr<bridge::Channel>> channel(Args const& args, std::string_view key, Call const& call) {
        if (auto it = args.raw().find(key); it == args.raw().end() || it->is_null())
            return std::shared_ptr<bridge::Channel>();
        auto fresh = LG_TRY(bridge.channel(args, key, call.caller));
        std::erase_if(channels, [](auto const& entry) { return entry.second.expired(); });
        auto& slot = channels[{call.caller.window_label, fresh->id()}];
        if (auto existing = slot.lock())
            return existing;
        slot = fresh;
        return fresh;
    }

    std::string generated_id(std::string_view what) { return fmt::format("lark-gate-{}-{}", what, next_id++); }
};

// The [rid, kind] handle a page knows an object by; a handle the page closed is lent again.
json handle_of(bridge::ResourceTable& table, std::shared_ptr<Node> const& node) {
    if (node->closed) {
        node->closed = false;
        node->rid = table.add(node);
    }
    return json::array({node->rid, name_of(node->kind)});
}

Result<std::shared_ptr<Node>> lookup(bridge::ResourceTable& table, std::uint32_t rid, Kind kind) {
    auto node = LG_TRY(table.get<Node>(rid));
    if (node->kind != kind)
        return error(bridge::invalid_resource(rid));
    return node;
}

// A [rid, kind] pair naming an object of the calling page.
Result<std::shared_ptr<Node>> pair_arg(bridge::ResourceTable& table, Args const& args, std::string_view key,
                                       json const& value) {
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_unsigned())
        return error(args.invalid(key, fmt::format("invalid type: {}, expected a `[rid, kind]` pair",
                                                   bridge::describe(value))));
    auto const rid = value[0].get<std::uint64_t>();
    if (rid > std::numeric_limits<std::uint32_t>::max())
        return error(bridge::invalid_resource(static_cast<std::uint32_t>(rid)));
    auto kind = LG_TRY(parse_kind(args, key, value[1]));
    return lookup(table, static_cast<std::uint32_t>(rid), kind);
}

Result<std::shared_ptr<Node>> node_arg(State& s, Call const& call, Args const& args) {
    auto rid = LG_TRY(args.required<std::uint32_t>("rid"));
    auto kind = LG_TRY(kind_arg(args));
    return lookup(s.table(call), rid, kind);
}

Result<void> insert(Node& into, std::vector<std::shared_ptr<Node>> const& items, std::size_t position) {
    auto* list = into.entries();
    if (!list)
        return error(fmt::format("a {} has no items", name_of(into.kind)));
    if (position > into.children.size())
        return error(fmt::format("position {} is out of range: the menu has {} items", position,
                                 into.children.size()));
    std::set<Node const*> seen;
    for (auto const& n : items) {
        if (n->kind == Kind::Menu)
            return error("a Menu cannot go inside another menu; use a Submenu");
        if (n->parent || !seen.insert(n.get()).second)
            return error(fmt::format("the menu item `{}` is already in a menu; remove it from there first", n->id));
        for (Node const* up = &into; up; up = up->parent)
            if (up == n.get())
                return error(fmt::format("the submenu `{}` cannot go inside itself", n->id));
    }
    for (auto const& n : items) {
        list->insert(*n->item, position);
        into.children.insert(into.children.begin() + static_cast<std::ptrdiff_t>(position++), n);
        n->parent = &into;
    }
    return {};
}

void take_out(Node& from, std::size_t index) {
    auto child = from.children[index];
    from.children.erase(from.children.begin() + static_cast<std::ptrdiff_t>(index));
    child->parent = nullptr;
    from.entries()->remove(*child->item);
}

// Builds menu objects from a command's arguments; nothing reaches the page's table unless all of it
// was built.
struct Builder {
    State& s;
    Call const& call;
    bridge::ResourceTable& table;
    platform::MenuSystem& menus;
    std::vector<std::shared_ptr<Node>> created;

    Result<std::shared_ptr<Node>> node(Kind kind, json const& options, std::shared_ptr<bridge::Channel> channel) {
        if (!options.is_object())
            return error(Args(call.command, call.args)
                             .invalid("options", "invalid type: " + bridge::describe(options) + ", expected a map"));
        Args o(call.command, options);
        auto id = LG_TRY(o.optional<std::string>("id")).value_or("");
        if (id.empty())
            id = s.generated_id(kind == Kind::Menu || kind == Kind::Submenu ? "menu" : "item");
        auto n = std::make_shared<Node>(kind, id);

        platform::MenuItemOptions item;
        item.enabled = LG_TRY(o.optional<bool>("enabled")).value_or(true);
        n->enabled = item.enabled;
        switch (kind) {
        case Kind::Menu:
            n->menu = menus.create_menu();
            break;
        case Kind::Icon:
            return error("`Icon` menu items are not supported by Lark Gate on Linux");
        case Kind::Predefined: {
            auto which = LG_TRY(predefined_name(o));
            if (which == "Separator") {
                item.type = platform::MenuItemType::Separator;
            } else if (which == "Quit") {
                item.text = "Quit";
                item.on_activate = s.host.quit;
            } else {
                return error(fmt::format("the predefined menu item `{}` is not supported by Lark Gate on Linux; "
                                         "`Separator` and `Quit` are",
                                         which));
            }
            if (auto text = LG_TRY(o.optional<std::string>("text")))
                item.text = *text;
            break;
        }
        case Kind::MenuItem:
        case Kind::Check:
        case Kind::Submenu:
            item.text = LG_TRY(o.required<std::string>("text"));
            item.type = kind == Kind::Check     ? platform::MenuItemType::Check
                        : kind == Kind::Submenu ? platform::MenuItemType::Submenu
                                                : platform::MenuItemType::Normal;
            item.checked = LG_TRY(o.optional<bool>("checked")).value_or(false);
            if (kind != Kind::Submenu && channel)
                item.on_activate = [channel, id] { channel->send(json{{"id", id}}); };
            break;
        }
        n->text = item.text;
        if (kind != Kind::Menu)
            n->item = menus.create_item(std::move(item));
        if (kind == Kind::MenuItem || kind == Kind::Check)
            if (auto accelerator = LG_TRY(o.optional<std::string>("accelerator")))
                LG_TRY(n->item->set_accelerator(*accelerator));
        if (kind == Kind::Menu || kind == Kind::Submenu)
            if (auto items = LG_TRY(o.optional<json>("items")))
                LG_TRY(insert(*n, LG_TRY(entries(*items, channel)), 0));
        created.push_back(n);
        return n;
    }

    Result<std::string> predefined_name(Args const& o) {
        auto item = LG_TRY(o.required<json>("item"));
        if (item.is_string())
            return item.get<std::string>();
        if (item.is_object() && item.size() == 1)
            return item.begin().key();
        return error(o.invalid("item", "invalid type: " + bridge::describe(item) + ", expected a predefined item"));
    }

    // `[rid, kind]` pairs of this page's objects and inline item objects; one pair alone also counts.
    Result<std::vector<std::shared_ptr<Node>>> entries(json const& items, std::shared_ptr<bridge::Channel> inherited) {
        Args args(call.command, call.args);
        if (!items.is_array())
            return error(args.invalid("items", "invalid type: " + bridge::describe(items) + ", expected a sequence"));
        if (items.size() == 2 && items[0].is_number() && items[1].is_string())
            return std::vector{LG_TRY(pair_arg(table, args, "items", items))};
        std::vector<std::shared_ptr<Node>> out;
        for (auto const& e : items) {
            if (e.is_array()) {
                out.push_back(LG_TRY(pair_arg(table, args, "items", e)));
                continue;
            }
            if (!e.is_object())
                return error(args.invalid("items", fmt::format("invalid type: {}, expected a `[rid, kind]` pair or "
                                                               "an item",
                                                               bridge::describe(e))));
            Args inline_args(call.command, e);
            auto channel = LG_TRY(s.channel(inline_args, "handler", call));
            Kind const kind = e.contains("item")      ? Kind::Predefined
                              : e.contains("items")   ? Kind::Submenu
                              : e.contains("checked") ? Kind::Check
                                                      : Kind::MenuItem;
            out.push_back(LG_TRY(node(kind, e, channel ? channel : inherited)));
        }
        return out;
    }

    void lend() {
        for (auto& n : created)
            n->rid = table.add(n);
    }
};

class TrayResource final : public bridge::Resource {
public:
    TrayResource(std::shared_ptr<State> state, std::string label, std::string id,
                 std::unique_ptr<platform::Tray> tray)
        : state(std::move(state)), label(std::move(label)), id(std::move(id)), tray(std::move(tray)) {}
    ~TrayResource() override { release(); }
    void close() override { release(); }

    Result<void> set_menu(std::shared_ptr<Node> next) {
        if (next && next->shown_by && next->shown_by != this)
            return error("the menu is already shown by another tray icon");
        if (menu)
            menu->shown_by = nullptr;
        menu = std::move(next);
        if (menu)
            menu->shown_by = this;
        tray->set_menu(menu ? menu->menu.get() : nullptr);
        return {};
    }

    std::shared_ptr<State> state;
    std::string const label;
    std::string const id;
    std::unique_ptr<platform::Tray> tray;
    std::shared_ptr<Node> menu;
    std::shared_ptr<bridge::Channel> channel; // AppIndicator reports no pointer events to send on it
    std::uint32_t rid{0};
    bool icon_as_template{false};
    bool menu_on_left_click{true};

private:
    void release() {
        if (!tray)
            return;
        tray->remove();
        tray.reset();
        if (menu)
            menu->shown_by = nullptr;
        menu.reset();
        if (auto it = state->trays.find(id); it != state->trays.end() && it->second.label == label &&
                                              it->second.rid == rid)
            state->trays.erase(it);
    }
};

template<typename F>
void command(std::shared_ptr<State> const& state, std::string name, F body) {
    state->bridge.register_command(std::move(name), [state, body](Call const& call, Reply const& reply) {
        Args args(call.command, call.args);
        reply.finish(body(*state, call, args));
    });
}

// Commands on one menu object that answer nothing.
template<typename F>
void node_action(std::shared_ptr<State> const& state, std::string name, F act) {
    command(state, std::move(name), [act](State& s, Call const& call, Args const& args) -> Result<json> {
        auto node = LG_TRY(node_arg(s, call, args));
        LG_TRY(act(s, call, args, *node));
        return json(nullptr);
    });
}

Result<void> has_text(Node const& n) {
    if (n.kind == Kind::Menu)
        return error("a Menu has no text");
    return {};
}

Result<void> is_check(Node const& n) {
    if (n.kind != Kind::Check)
        return error(fmt::format("a {} has no checked state", name_of(n.kind)));
    return {};
}

Result<std::size_t> position_arg(Args const& args) { return LG_TRY(args.required<std::uint32_t>("position")); }

void register_menus(std::shared_ptr<State> const& state) {
    command(state, "menu_create", [](State& s, Call const& call, Args const& args) -> Result<json> {
        auto kind = LG_TRY(kind_arg(args));
        auto options = LG_TRY(args.optional<json>("options")).value_or(json::object());
        auto channel = LG_TRY(s.channel(args, "handler", call));
        Builder b{s, call, s.table(call), *LG_TRY(s.menus()), {}};
        auto node = LG_TRY(b.node(kind, options, channel));
        b.lend();
        return json::array({node->rid, node->id});
    });

    command(state, "menu_text", [](State& s, Call const& call, Args const& args) -> Result<json> {
        auto node = LG_TRY(node_arg(s, call, args));
        LG_TRY(has_text(*node));
        return json(node->text);
    });
    node_action(state, "menu_set_text", [](State&, Call const&, Args const& args, Node& n) -> Result<void> {
        auto text = LG_TRY(args.required<std::string>("text"));
        LG_TRY(has_text(n));
        n.text = text;
        n.item->set_text(text);
        return {};
    });
    command(state, "menu_is_enabled", [](State& s, Call const& call, Args const& args) -> Result<json> {
        auto node = LG_TRY(node_arg(s, call, args));
        if (node->kind == Kind::Menu)
            return error("a Menu cannot be disabled");
        return json(node->enabled);
    });
    node_action(state, "menu_set_enabled", [](State&, Call const&, Args const& args, Node& n) -> Result<void> {
        auto enabled = LG_TRY(args.required<bool>("enabled"));
        if (n.kind == Kind::Menu)
            return error("a Menu cannot be disabled");
        n.enabled = enabled;
        n.item->set_enabled(enabled);
        return {};
    });
    command(state, "menu_is_checked", [](State& s, Call const& call, Args const& args) -> Result<json> {
        auto node = LG_TRY(node_arg(s, call, args));
        LG_TRY(is_check(*node));
        return json(node->item->is_checked());
    });
    node_action(state, "menu_set_checked", [](State&, Call const&, Args const& args, Node& n) -> Result<void> {
        auto checked = LG_TRY(args.required<bool>("checked"));
        LG_TRY(is_check(n));
        n.item->set_checked(checked);
        return {};
    });
    node_action(state, "menu_set_accelerator", [](State&, Call const&, Args const& args, Node& n) -> Result<void> {
        auto accelerator = LG_TRY(args.optional<std::string>("accelerator"));
        if (n.kind != Kind::MenuItem && n.kind != Kind::Check)
            return error(fmt::format("a {} has no accelerator", name_of(n.kind)));
        return n.item->set_accelerator(accelerator.value_or(""));
    });
    node_action(state, "menu_set_icon", [](State&, Call const&, Args const&, Node&) -> Result<void> {
        return error("menu item icons are not supported by Lark Gate on Linux");
    });

    auto add_items = [](auto where) {
        return [where](State& s, Call const& call, Args const& args, Node& n) -> Result<void> {
            auto items = LG_TRY(args.required<json>("items"));
            auto position = LG_TRY(where(args, n));
            Builder b{s, call, s.table(call), *LG_TRY(s.menus()), {}};
            if (!n.entries())
                return error(fmt::format("a {} has no items", name_of(n.kind)));
            LG_TRY(insert(n, LG_TRY(b.entries(items, nullptr)), position));
            b.lend();
            return {};
        };
    };
    node_action(state, "menu_append",
                add_items([](Args const&, Node& n) -> Result<std::size_t> { return n.children.size(); }));
    node_action(state, "menu_prepend",
                add_items([](Args const&, Node&) -> Result<std::size_t> { return 0; }));
    node_action(state, "menu_insert",
                add_items([](Args const& a, Node&) -> Result<std::size_t> { return position_arg(a); }));

    node_action(state, "menu_remove", [](State& s, Call const& call, Args const& args, Node& n) -> Result<void> {
        auto item = LG_TRY(pair_arg(s.table(call), args, "item", LG_TRY(args.required<json>("item"))));
        for (std::size_t i = 0; i < n.children.size(); ++i)
            if (n.children[i] == item) {
                take_out(n, i);
                return {};
            }
        return error(fmt::format("the menu item `{}` is not in this menu", item->id));
    });
    command(state, "menu_remove_at", [](State& s, Call const& call, Args const& args) -> Result<json> {
        auto node = LG_TRY(node_arg(s, call, args));
        auto position = LG_TRY(position_arg(args));
        if (position >= node->children.size())
            return json(nullptr);
        auto child = node->children[position];
        take_out(*node, position);
        return handle_of(s.table(call), child);
    });
    command(state, "menu_items", [](State& s, Call const& call, Args const& args) -> Result<json> {
        auto node = LG_TRY(node_arg(s, call, args));
        json out = json::array();
        for (auto const& child : node->children)
            out.push_back(handle_of(s.table(call), child));
        return out;
    });
    command(state, "menu_get", [](State& s, Call const& call, Args const& args) -> Result<json> {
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
        auto found = find(*node);
        return found ? handle_of(s.table(call), found) : json(nullptr);
    });
    node_action(state, "menu_popup", [](State& s, Call const& call, Args const& args, Node& n) -> Result<void> {
        if (!n.entries())
            return error(fmt::format("a {} cannot pop up", name_of(n.kind)));
        auto label = LG_TRY(args.optional<std::string>("window")).value_or(call.caller.window_label);
        auto* window = s.host.window ? s.host.window(label) : nullptr;
        if (!window)
            return error("window not found");
        std::optional<platform::Position> at;
        if (auto given = LG_TRY(args.optional<json>("at"))) {
            // {x, y} and {Logical: {x, y}} are logical pixels of the window; {Physical: {x, y}} physical ones.
            double const scale = window->scale_factor() > 0 ? window->scale_factor() : 1;
            double per_unit = 1;
            json point = *given;
            if (point.is_object() && point.size() == 1 && (point.contains("Logical") || point.contains("Physical"))) {
                per_unit = point.contains("Physical") ? 1 / scale : 1;
                point = point.begin().value();
            }
            if (!point.is_object() || !point.contains("x") || !point.contains("y") || !point["x"].is_number() ||
                !point["y"].is_number())
                return error(args.invalid("at", "expected a position `{x, y}`"));
            auto const origin = window->inner_position();
            at = platform::Position{static_cast<int>(origin.x / scale + point["x"].get<double>() * per_unit),
                                    static_cast<int>(origin.y / scale + point["y"].get<double>() * per_unit)};
        }
        n.entries()->popup(at);
        return {};
    });

    // Menu bars belong to macOS's application menu; GTK windows here have none.
    command(state, "menu_create_default", [](State&, Call const&, Args const&) -> Result<json> {
        return error("there is no default menu on Linux: it is the macOS application menu");
    });
    std::pair<char const*, char const*> const menu_bars[] = {
        {"menu_set_as_app_menu", "there is no application menu on Linux"},
        {"menu_set_as_window_menu", "Lark Gate's windows have no menu bar on Linux"},
        {"menu_set_as_windows_menu", "there is no Windows menu on Linux: it belongs to the macOS application menu"},
        {"menu_set_as_help_menu", "there is no Help menu on Linux: it belongs to the macOS application menu"},
    };
    for (auto [name, text] : menu_bars)
        node_action(state, name, [text](State&, Call const&, Args const&, Node&) -> Result<void> {
            return error(text);
        });
}

Result<std::shared_ptr<TrayResource>> tray_arg(State& s, Call const& call, Args const& args) {
    auto rid = LG_TRY(args.required<std::uint32_t>("rid"));
    return s.table(call).get<TrayResource>(rid);
}

// Commands on one tray icon that answer nothing.
template<typename F>
void tray_action(std::shared_ptr<State> const& state, std::string name, F act) {
    command(state, std::move(name), [act](State& s, Call const& call, Args const& args) -> Result<json> {
        auto tray = LG_TRY(tray_arg(s, call, args));
        LG_TRY(act(s, call, args, *tray));
        return json(nullptr);
    });
}

Result<void> set_icon(State& s, Call const& call, Args const& args, std::string_view key, TrayResource& t) {
    auto rid = LG_TRY(args.optional<std::uint32_t>(key));
    if (!rid)
        return t.tray->set_icon(nullptr);
    auto image = LG_TRY(s.table(call).get<ImageResource>(*rid));
    return t.tray->set_icon(&image->image);
}

Result<void> set_menu(State& s, Call const& call, Args const& args, std::string_view key, TrayResource& t) {
    auto value = LG_TRY(args.optional<json>(key));
    if (!value)
        return t.set_menu(nullptr);
    auto node = LG_TRY(pair_arg(s.table(call), args, key, *value));
    if (node->kind != Kind::Menu)
        return error(fmt::format("a tray icon's menu must be a Menu, not a {}", name_of(node->kind)));
    return t.set_menu(std::move(node));
}

void register_trays(std::shared_ptr<State> const& state) {
    command(state, "tray_create", [weak = std::weak_ptr(state)](State& s, Call const& call,
                                                                 Args const& args) -> Result<json> {
        auto options = LG_TRY(args.optional<json>("options")).value_or(json::object());
        if (!options.is_object())
            return error(args.invalid("options", "invalid type: " + bridge::describe(options) + ", expected a map"));
        Args o(call.command, options);
        auto channel = LG_TRY(s.channel(args, "handler", call));
        auto id = LG_TRY(o.optional<std::string>("id")).value_or("");
        if (id.empty())
            id = s.generated_id("tray");
        auto& table = s.table(call);
        if (auto it = s.trays.find(id); it != s.trays.end()) {
            // A page that makes its tray again (after a reload) replaces it; another page may not.
            if (it->second.label != call.caller.window_label)
                return error(fmt::format("a tray icon with the id `{}` already exists", id));
            (void)table.close(it->second.rid);
        }
        auto* menus = LG_TRY(s.menus());
        auto temp_dir = LG_TRY(s.icon_dir(LG_TRY(o.optional<std::string>("tempDirPath")).value_or("")));
        auto tray = std::make_shared<TrayResource>(weak.lock(), call.caller.window_label, id,
                                                   LG_TRY(menus->create_tray({id, temp_dir})));
        tray->channel = std::move(channel);
        LG_TRY(set_icon(s, call, o, "icon", *tray));
        LG_TRY(set_menu(s, call, o, "menu", *tray));
        tray->icon_as_template = LG_TRY(o.optional<bool>("iconAsTemplate")).value_or(false);
        tray->menu_on_left_click = LG_TRY(o.optional<bool>("menuOnLeftClick")).value_or(true);
        if (auto title = LG_TRY(o.optional<std::string>("title")))
            tray->tray->set_title(*title);
        if (auto tooltip = LG_TRY(o.optional<std::string>("tooltip")))
            tray->tray->set_tooltip(*tooltip);
        tray->tray->set_visible(true);
        tray->rid = table.add(tray);
        s.trays[id] = TrayRecord{call.caller.window_label, tray->rid};
        return json::array({tray->rid, id});
    });

    // Tray ids are the process's, but a page reaches only its own trays.
    auto own = [](State& s, Call const& call, std::string const& id) -> std::optional<std::uint32_t> {
        auto it = s.trays.find(id);
        if (it == s.trays.end() || it->second.label != call.caller.window_label)
            return std::nullopt;
        return it->second.rid;
    };
    command(state, "tray_get_by_id", [own](State& s, Call const& call, Args const& args) -> Result<json> {
        auto rid = own(s, call, LG_TRY(args.required<std::string>("id")));
        return rid ? json(*rid) : json(nullptr);
    });
    command(state, "tray_remove_by_id", [own](State& s, Call const& call, Args const& args) -> Result<json> {
        if (auto rid = own(s, call, LG_TRY(args.required<std::string>("id"))))
            (void)s.table(call).close(*rid);
        return json(nullptr);
    });

    tray_action(state, "tray_set_icon", [](State& s, Call const& call, Args const& args, TrayResource& t) {
        return set_icon(s, call, args, "icon", t);
    });
    tray_action(state, "tray_set_menu", [](State& s, Call const& call, Args const& args, TrayResource& t) {
        return set_menu(s, call, args, "menu", t);
    });
    // Panels draw the icon as given: the template flag is kept for the page only.
    tray_action(state, "tray_set_icon_as_template",
                [](State&, Call const&, Args const& args, TrayResource& t) -> Result<void> {
                    t.icon_as_template = LG_TRY(args.required<bool>("asTemplate"));
                    return {};
                });
    // AppIndicator always opens the menu on a left click; the flag is kept for the page only.
    tray_action(state, "tray_set_show_menu_on_left_click",
                [](State&, Call const&, Args const& args, TrayResource& t) -> Result<void> {
                    t.menu_on_left_click = LG_TRY(args.required<bool>("onLeft"));
                    return {};
                });
    tray_action(state, "tray_set_temp_dir_path",
                [](State& s, Call const&, Args const& args, TrayResource& t) -> Result<void> {
                    return t.tray->set_temp_dir(
                        LG_TRY(s.icon_dir(LG_TRY(args.optional<std::string>("path")).value_or(""))));
                });
    tray_action(state, "tray_set_title", [](State&, Call const&, Args const& args, TrayResource& t) -> Result<void> {
        t.tray->set_title(LG_TRY(args.optional<std::string>("title")).value_or(""));
        return {};
    });
    tray_action(state, "tray_set_tooltip",
                [](State&, Call const&, Args const& args, TrayResource& t) -> Result<void> {
                    t.tray->set_tooltip(LG_TRY(args.optional<std::string>("tooltip")).value_or(""));
                    return {};
                });
    tray_action(state, "tray_set_visible",
                [](State&, Call const&, Args const& args, TrayResource& t) -> Result<void> {
                    t.tray->set_visible(LG_TRY(args.required<bool>("visible")));
                    return {};
                });
}

} // namespace

void register_menu_commands(bridge::Bridge& bridge, MenuHost host) {
    auto state = std::make_shared<State>(bridge, std::move(host));
    register_menus(state);
    register_trays(state);
}

void register_menu_commands(Application& app) {
    register_menu_commands(
        app.bridge(),
        MenuHost{[&app] { return app.platform().menus(); },
                 [&app](std::string const& label) { return app.window(label); },
                 // The click is still being handled inside the menu that exiting tears down.
                 [&app] { app.platform().post([&app] { app.exit(0); }); },
                 paths::own_dirs(app.context().identity.identifier)});
}

} // namespace app
