#pragma once

#include "bridge/bridge.h"
#include "core/paths.h"
#include "platform/platform.h"
#include "platform/tray.h"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace commands {

// What the menu and tray commands need from the application; tests hand in fakes.
struct MenuHost {
    std::function<platform::MenuSystem*()> menus; // null: the platform has no menus
    std::function<platform::Window*(std::string const& label)> window;
    std::function<void()> quit; // the predefined Quit entry; called from inside the click
    // The folders a tray's icon folder may be in (the program's own); a page's other paths are refused.
    std::vector<std::filesystem::path> icon_dirs;
    // A page entry's click while its page may be gone (label, entry id); true: taken natively,
    // the page is not told. Called from inside the click.
    std::function<bool(std::string const& label, std::string const& id)> without_page;
};

// The objects behind the menu_* and tray_* commands: menus, entries and tray icons lent to a page
// through its resource table, and the builder that makes them from a command's arguments.

using bridge::Args;
using bridge::Call;
using bridge::json;

enum class Kind { Menu, MenuItem, Predefined, Submenu, Check, Icon };

constexpr std::pair<Kind, char const*> kind_names[] = {
    {Kind::Menu, "Menu"},       {Kind::MenuItem, "MenuItem"}, {Kind::Predefined, "Predefined"},
    {Kind::Submenu, "Submenu"}, {Kind::Check, "Check"},       {Kind::Icon, "Icon"},
};

std::string name_of(Kind kind);

core::Result<Kind> parse_kind(Args const& args, std::string_view key, json const& value);

core::Result<Kind> kind_arg(Args const& args);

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
    core::Result<std::string> icon_dir(std::string const& path) const {
        if (path.empty())
            return path;
        auto inside = core::confine(path, host.icon_dirs);
        if (!inside)
            return core::error("cannot use the folder for the tray icon: " + inside.error());
        return inside->string();
    }

    core::Result<platform::MenuSystem*> menus() {
        if (auto* m = host.menus ? host.menus() : nullptr)
            return m;
        return core::error("menus and tray icons are not available on this platform");
    }

    core::Result<std::shared_ptr<bridge::Channel>> channel(Args const& args, std::string_view key,
                                                           Call const& call) {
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

    std::string generated_id(std::string_view what) {
        return fmt::format("lark-gate-{}-{}", what, next_id++);
    }
};

// The [rid, kind] handle a page knows an object by; a handle the page closed is lent again.
json handle_of(bridge::ResourceTable& table, std::shared_ptr<Node> const& node);

core::Result<std::shared_ptr<Node>> lookup(bridge::ResourceTable& table, std::uint32_t rid, Kind kind);

// A [rid, kind] pair naming an object of the calling page.
core::Result<std::shared_ptr<Node>> pair_arg(bridge::ResourceTable& table, Args const& args,
                                             std::string_view key, json const& value);

core::Result<std::shared_ptr<Node>> node_arg(State& s, Call const& call, Args const& args);

core::Result<void> insert(Node& into, std::vector<std::shared_ptr<Node>> const& items, std::size_t position);

void take_out(Node& from, std::size_t index);

// Builds menu objects from a command's arguments; nothing reaches the page's table unless all of it
// was built.
struct MenuBuilder {
    State& s;
    Call const& call;
    bridge::ResourceTable& table;
    platform::MenuSystem& menus;
    std::vector<std::shared_ptr<Node>> created;

    core::Result<std::shared_ptr<Node>> node(Kind kind, json const& options,
                                             std::shared_ptr<bridge::Channel> channel);

    core::Result<std::string> predefined_name(Args const& o);

    // `[rid, kind]` pairs of this page's objects and inline item objects; one pair alone also counts.
    core::Result<std::vector<std::shared_ptr<Node>>> entries(json const& items,
                                                             std::shared_ptr<bridge::Channel> inherited);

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

    core::Result<void> set_menu(std::shared_ptr<Node> next) {
        if (next && next->shown_by && next->shown_by != this)
            return core::error("the menu is already shown by another tray icon");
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
        if (auto it = state->trays.find(id);
            it != state->trays.end() && it->second.label == label && it->second.rid == rid)
            state->trays.erase(it);
    }
};

core::Result<std::shared_ptr<TrayResource>> tray_arg(State& s, Call const& call, Args const& args);

} // namespace commands
