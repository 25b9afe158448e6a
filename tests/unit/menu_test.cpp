/*
 * Drives the menu and tray commands through a bridge against in-memory menus, items and trays that
 * record the tree the commands build. Fixture registers the commands with a MenuHost whose
 * callbacks count quits, report whether pages are down and name the allowed folder. It also
 * captures scripts sent to pages and tasks posted for later, and delivered runs those tasks and
 * decodes the channel messages. Tests build objects with menu_create and tray_create, compare the
 * resulting tree through shape(), click items directly, and check replies, errors and what the
 * pages or host received.
 */
#include "app/context.h"
#include "bridge/bridge.h"
#include "commands/image_resource.h"
#include "commands/menu.h"
#include "platform/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using bridge::json;

// Toolkit stand-ins that keep the shape the command layer built, and refuse what a toolkit
// would refuse (an entry with two parents).
struct FakeMenu;

// FakeItem enters itself in the shared all list when built and leaves its parent menu and the list
// when destroyed. As a result, FakeMenus::items lists exactly the items alive at any moment.
struct FakeItem final : platform::MenuItemHandle {
    explicit FakeItem(platform::MenuItemOptions o, std::vector<FakeItem*>& all);
    ~FakeItem() override;
    void set_text(std::string const& t) override { text = t; }
    void set_enabled(bool e) override { enabled = e; }
    void set_checked(bool c) override { checked = c; }
    bool is_checked() const override { return checked; }
    core::Result<void> set_accelerator(std::string const& a) override {
        accelerator = a;
        return {};
    }
    platform::MenuHandle* submenu() override;
    // A check item flips its state before on_activate runs, so a handler reading the state sees
    // the new value.
    void click() {
        if (type == platform::MenuItemType::Check)
            checked = !checked;
        if (on_activate)
            on_activate();
    }

    platform::MenuItemType type;
    std::string text;
    bool enabled;
    bool checked;
    std::string accelerator;
    std::function<void()> on_activate;
    std::unique_ptr<FakeMenu> inside;
    FakeMenu* parent{nullptr};
    // all refers to FakeMenus::items, which must outlive every item.
    std::vector<FakeItem*>& all;
};

struct FakeMenu final : platform::MenuHandle {
    // Clearing each child's parent pointer stops an item that outlives this menu from later
    // calling remove on freed memory.
    ~FakeMenu() override {
        for (auto* i : items)
            i->parent = nullptr;
    }
    void insert(platform::MenuItemHandle& h, std::size_t position) override {
        auto& item = static_cast<FakeItem&>(h);
        // A second parent is recorded as a test failure but still inserted. The command layer must
        // therefore detach an entry itself before putting it elsewhere.
        if (item.parent)
            ADD_FAILURE() << "entry `" << item.text << "` put into a second menu";
        // A failed ASSERT returns from insert, so a position past the end leaves the menu
        // unchanged.
        ASSERT_LE(position, items.size());
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), &item);
        item.parent = this;
    }
    void remove(platform::MenuItemHandle& h) override {
        auto& item = static_cast<FakeItem&>(h);
        std::erase(items, &item);
        item.parent = nullptr;
    }
    void popup(std::optional<platform::Position>) override { ++popups; }

    // "Hide|-|More[Pin(x)]": text, "-" for separators, (x)/( ) for check state, [...] inside.
    std::string shape() const {
        std::string out;
        for (auto* i : items) {
            if (!out.empty())
                out += "|";
            out += i->type == platform::MenuItemType::Separator ? "-" : i->text;
            if (i->type == platform::MenuItemType::Check)
                out += i->checked ? "(x)" : "( )";
            // A trailing ! marks a disabled entry after its check mark, so a disabled unchecked
            // Pin shows as Pin( )!.
            if (!i->enabled)
                out += "!";
            // Submenus are shown by recursion, so an empty one appears as Name[].
            if (i->inside)
                out += "[" + i->inside->shape() + "]";
        }
        return out;
    }

    std::vector<FakeItem*> items;
    int popups{0};
};

FakeItem::FakeItem(platform::MenuItemOptions o, std::vector<FakeItem*>& all)
    : type(o.type), text(o.text), enabled(o.enabled), checked(o.checked),
      on_activate(std::move(o.on_activate)), all(all) {
    // Only Submenu items own a menu; submenu() returns null for every other type.
    if (type == platform::MenuItemType::Submenu)
        inside = std::make_unique<FakeMenu>();
    all.push_back(this);
}

FakeItem::~FakeItem() {
    // Detaching first keeps the parent free of a dangling pointer. Resetting inside then runs
    // FakeMenu's destructor, which clears the children's parent pointers.
    if (parent)
        parent->remove(*this);
    inside.reset();
    std::erase(all, this);
}

platform::MenuHandle* FakeItem::submenu() {
    return inside.get();
}

// FakeTray enters itself in the live map under its id when built and leaves it in remove or on
// destruction. FakeMenus::trays therefore shows what is on the panel.
struct FakeTray final : platform::Tray {
    explicit FakeTray(std::string id, std::map<std::string, FakeTray*>& live)
        : id(std::move(id)), live(live) {
        live[this->id] = this;
    }
    ~FakeTray() override { remove(); }
    void set_menu(platform::MenuHandle* m) override { menu = static_cast<FakeMenu*>(m); }
    core::Result<void> set_icon(platform::Image const* image) override {
        // A null image clears the icon, recorded as width 0.
        icon_width = image ? image->width : 0;
        return {};
    }
    void set_title(std::string const& t) override { title = t; }
    void set_tooltip(std::string const& t) override { tooltip = t; }
    void set_visible(bool v) override { visible = v; }
    core::Result<void> set_temp_dir(std::string const& d) override {
        temp_dir = d;
        return {};
    }
    void remove() override {
        // The entry is erased only if it still points at this tray. Removing an old tray whose id
        // a newer tray has taken leaves the newer entry in place.
        if (auto it = live.find(id); it != live.end() && it->second == this)
            live.erase(it);
        // Dropping the menu pointer makes a removed tray report no menu.
        menu = nullptr;
    }

    std::string id;
    std::map<std::string, FakeTray*>& live;
    FakeMenu* menu{nullptr};
    std::uint32_t icon_width{0};
    std::string title, tooltip, temp_dir;
    bool visible{false};
};

struct FakeMenus final : platform::MenuSystem {
    std::unique_ptr<platform::MenuHandle> create_menu() override { return std::make_unique<FakeMenu>(); }
    std::unique_ptr<platform::MenuItemHandle> create_item(platform::MenuItemOptions o) override {
        return std::make_unique<FakeItem>(std::move(o), items);
    }
    core::Result<std::unique_ptr<platform::Tray>> create_tray(platform::TrayOptions const& o) override {
        // The constructor replaces any live map entry under the same id. The tray starts with the
        // folder given in its options.
        auto tray = std::make_unique<FakeTray>(o.id, trays);
        tray->temp_dir = o.temp_dir;
        return std::unique_ptr<platform::Tray>(std::move(tray));
    }
    // Finds the first live entry with this text and throws if there is none, so tests can click
    // entries by their label.
    FakeItem& item(std::string const& text) {
        for (auto* i : items)
            if (i->text == text)
                return *i;
        throw std::runtime_error("no entry " + text);
    }
    std::vector<FakeItem*> items;
    std::map<std::string, FakeTray*> trays; // the ones on the panel, by id
};

// Resources are kept per window label, so main and settings hand out separate rids and see
// separate trays.
bridge::Caller const main_page{"main", "lark-gate://localhost/index.html", true};
bridge::Caller const settings_page{"settings", "lark-gate://localhost/settings.html", true};

struct Fixture {
    app::Context context = app::generated_context();
    FakeMenus menus; // outlives the bridge's resources, as the platform does
    bridge::Bridge b;
    core::WorkerPool workers{1};
    // When has_menus is false the host reports no menu system, and commands fail with the
    // not-available error.
    bool has_menus{true};
    int quits{0};
    bool pages_down{false};
    std::vector<std::pair<std::string, std::string>> taken; // (label, entry id) taken without the page
    std::vector<std::pair<std::string, std::string>> scripts;
    // Tasks the bridge posts are only queued here. Page messages show up only when a test calls
    // delivered.
    std::vector<std::function<void()>> posted;

    Fixture() {
        b.set_permissions(&context.permissions);
        // The first page-link callback records (label, script) pairs and the second queues tasks
        // instead of running them.
        b.set_page_link({[this](std::string const& l, std::string const& s) { scripts.emplace_back(l, s); },
                         [this](std::function<void()> t) { posted.push_back(std::move(t)); }});
        // resource_close is registered here so tests can close a handle the way a page does,
        // within the caller's window.
        b.register_command("resource_close", [this](bridge::Call const& c, bridge::Reply const& r) {
            r.finish(b.page_resources(c.caller.window_label).close(c.args["rid"].get<std::uint32_t>()));
        });
        app::Commands commands(b, workers);
        // The host callbacks, in order, are: the menu system (null when has_menus is false), a
        // lookup by name that always yields null, the quit action, the allowed folders, and the
        // handler for clicks while pages are down. That last handler records (label, id) and
        // returns true only when pages_down is set.
        commands::register_menu_and_tray_commands(
            commands,
            commands::MenuHost{[this]() -> platform::MenuSystem* { return has_menus ? &menus : nullptr; },
                               [](std::string const&) { return nullptr; },
                               [this] { ++quits; },
                               {"/somewhere"},
                               [this](std::string const& label, std::string const& id) {
                                   if (pages_down)
                                       taken.emplace_back(label, id);
                                   return pages_down;
                               }});
    }

    // The answer, or {"error": text}.
    json call(std::string const& cmd, json args, bridge::Caller const& caller = main_page) {
        json answer;
        bool answered = false;
        bridge::Reply reply([&](bool ok, json v) {
            answered = true;
            // A refusal is wrapped as {"error": text}, so whole replies can be compared, such as
            // {"error": "a Menu has no text"}.
            answer = ok ? std::move(v) : json{{"error", std::move(v)}};
        });
        b.dispatch(bridge::Call{cmd, std::move(args), caller, {}}, reply);
        // Every command in these tests must answer before dispatch returns; answered checks this.
        EXPECT_TRUE(answered) << cmd;
        return answer;
    }
    // menu_create, answered as the [rid, kind] handle pages name objects by.
    json make(char const* kind, json options, json handler = nullptr) {
        auto got =
            call("menu_create", {{"kind", kind}, {"options", std::move(options)}, {"handler", handler}});
        EXPECT_TRUE(got.is_array()) << kind << ": " << got.dump();
        // menu_create answers [rid, generated or given id]. On success the handle is rebuilt as
        // [rid, kind], which is the form other commands expect for items.
        return got.is_array() ? json::array({got[0], kind}) : got;
    }
    std::uint32_t rid(std::string const& cmd, json args, bridge::Caller const& caller = main_page) {
        auto got = call(cmd, std::move(args), caller);
        EXPECT_TRUE(got.is_array()) << cmd << ": " << got.dump();
        // On failure the error has already been recorded, and 0 is returned so the test can go on.
        return got.is_array() ? got[0].get<std::uint32_t>() : 0;
    }

    // (channel, message) of what reached the pages, in order.
    std::vector<std::pair<std::uint32_t, json>> delivered(std::string const& label = "main") {
        // Moving the queue out first means tasks posted while running are kept for the next call
        // instead of extending this loop.
        auto tasks = std::move(posted);
        for (auto& t : tasks)
            t();
        std::vector<std::pair<std::uint32_t, json>> out;
        for (auto const& [l, s] : scripts) {
            if (l != label)
                continue;
            // Each script is read as a call of the form f(channel, packet): the channel lies
            // between the first '(' and the first ", ", and the packet is the JSON up to the last
            // ");". For example, x(3, {"index":0}); gives channel 3 and packet {"index":0}.
            auto const open = s.find('(') + 1, comma = s.find(", ");
            auto packet = json::parse(s.substr(comma + 2, s.rfind(");") - comma - 2));
            out.emplace_back(std::stoul(s.substr(open, comma - open)), packet);
        }
        // Scripts for other labels are dropped as well, so each call sees only what arrived since
        // the last one.
        scripts.clear();
        return out;
    }

    // at throws if no live tray has this id, and the tray must still have a menu.
    FakeMenu& menu_of(std::string const& tray) { return *menus.trays.at(tray)->menu; }
};

json pair(std::uint32_t rid, char const* kind) {
    return json::array({rid, kind});
}

TEST(MenuCommands, DropZoneMenuSendsOneMessagePerClickInClickOrder) {
    Fixture f;
    auto hide = f.rid("menu_create", {{"kind", "MenuItem"},
                                      {"options", {{"id", "visibility"}, {"text", "Hide"}}},
                                      {"handler", "__CHANNEL__:1"}});
    // A predefined Separator appears as - in shape.
    auto separator = f.rid("menu_create", {{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}});
    // One page channel for two entries made by two calls: its messages still count up as one stream.
    auto menu = f.call(
        "menu_create",
        {{"kind", "Menu"},
         {"options",
          {{"items", json::array({pair(hide, "MenuItem"),
                                  pair(separator, "Predefined"),
                                  {{"id", "settings"}, {"text", "Settings"}, {"handler", "__CHANNEL__:2"}},
                                  {{"id", "quit"}, {"text", "Quit"}, {"handler", "__CHANNEL__:2"}},
                                  {{"text", "About"}}})}}},
         {"handler", "__CHANNEL__:3"}});
    ASSERT_TRUE(menu.is_array()) << menu.dump();
    EXPECT_TRUE(menu[1].get<std::string>().starts_with("lark-gate-menu-"));
    auto tray =
        f.call("tray_create",
               {{"options", {{"id", "tray-icon"}, {"menu", pair(menu[0].get<std::uint32_t>(), "Menu")}}}});
    EXPECT_EQ(tray, json::array({tray[0], "tray-icon"}));
    // Handles made earlier and inline objects can be mixed in one items array. The tray shows the
    // menu tree that results.
    EXPECT_EQ(f.menu_of("tray-icon").shape(), "Hide|-|Settings|Quit|About");

    // Drains whatever setup sent, so that only the clicks are counted.
    f.delivered();
    for (auto const* text : {"Hide", "Quit", "Hide", "Settings", "About"})
        f.menus.item(text).click();
    auto got = f.delivered();
    ASSERT_EQ(got.size(), 5u);
    // An inline entry without a handler of its own reports on the menu's.
    std::vector<std::pair<std::uint32_t, json>> const want = {
        {1, {{"index", 0}, {"message", {{"id", "visibility"}}}}},
        {2, {{"index", 0}, {"message", {{"id", "quit"}}}}},
        {1, {{"index", 1}, {"message", {{"id", "visibility"}}}}},
        {2, {{"index", 1}, {"message", {{"id", "settings"}}}}},
    };
    // Each channel numbers its messages from 0 in click order across all its entries. The two
    // entries sharing channel 2 get 0 and then 1, even though they were clicked in the opposite
    // order.
    EXPECT_EQ(std::vector(got.begin(), got.begin() + 4), want);
    // About has neither id nor handler, so its click arrives on the menu's channel 3 carrying a
    // generated id.
    EXPECT_EQ(got[4].first, 3u);
    EXPECT_TRUE(got[4].second["message"]["id"].get<std::string>().starts_with("lark-gate-item-"));

    // Changes made by the page are no clicks.
    EXPECT_EQ(f.call("menu_set_text", {{"rid", hide}, {"kind", "MenuItem"}, {"text", "Show"}}), nullptr);
    EXPECT_EQ(f.call("menu_text", {{"rid", hide}, {"kind", "MenuItem"}}), "Show");
    EXPECT_EQ(f.menu_of("tray-icon").shape(), "Show|-|Settings|Quit|About");
    EXPECT_TRUE(f.delivered().empty());
}

// A page that is down hears nothing of its clicks: the host takes them, by the entry's id.
TEST(MenuCommands, ClicksWhileThePagesAreDownAreTakenNatively) {
    Fixture f;
    auto menu = f.call(
        "menu_create",
        {{"kind", "Menu"},
         {"options",
          {{"items", json::array({{{"id", "settings"}, {"text", "Settings"}, {"handler", "__CHANNEL__:1"}},
                                  {{"id", "quit"}, {"text", "Quit"}, {"handler", "__CHANNEL__:1"}}})}}}});
    ASSERT_TRUE(menu.is_array()) << menu.dump();
    f.delivered();
    f.pages_down = true;
    f.menus.item("Settings").click();
    f.menus.item("Quit").click();
    EXPECT_TRUE(f.delivered().empty());
    // Both clicks are recorded under the owning page's label with the entry's id. This includes
    // Quit, which here is a plain entry rather than the predefined one.
    EXPECT_EQ(f.taken,
              (std::vector<std::pair<std::string, std::string>>{{"main", "settings"}, {"main", "quit"}}));
    // Up again: the page hears its clicks.
    f.pages_down = false;
    f.menus.item("Quit").click();
    auto got = f.delivered();
    ASSERT_EQ(got.size(), 1u);
    // Index 0 shows that clicks taken by the host do not advance the channel's count.
    EXPECT_EQ(got[0].second, (json{{"index", 0}, {"message", {{"id", "quit"}}}}));
    // Only the predefined Quit item calls the host's quit action.
    EXPECT_EQ(f.quits, 0);
}

TEST(MenuCommands, CheckSubmenuAndQuitEntries) {
    Fixture f;
    auto sub = f.make("Submenu",
                      {{"id", "more"},
                       {"text", "More"},
                       {"items", json::array({{{"id", "pin"}, {"text", "Pin"}, {"checked", false}},
                                              {{"item", "Quit"}},
                                              {{"text", "Deep"}, {"items", json::array()}}})}},
                      "__CHANNEL__:5");
    auto menu = f.rid("menu_create", {{"kind", "Menu"}, {"options", {{"items", json::array({sub})}}}});
    f.call("tray_create", {{"options", {{"id", "t"}, {"menu", pair(menu, "Menu")}}}});
    EXPECT_EQ(f.menu_of("t").shape(), "More[Pin( )|Quit|Deep[]]");

    // menu_get searches nested submenus by id and answers [rid, kind] with the entry's real kind,
    // here Check.
    auto pin = f.call("menu_get", {{"rid", menu}, {"kind", "Menu"}, {"id", "pin"}});
    ASSERT_TRUE(pin.is_array()) << pin.dump();
    EXPECT_EQ(pin[1], "Check");
    f.menus.item("Pin").click();
    // The click toggled the real check state, and menu_is_checked reads it back.
    EXPECT_EQ(f.call("menu_is_checked", {{"rid", pin[0]}, {"kind", "Check"}}), true);
    EXPECT_EQ(f.call("menu_set_checked", {{"rid", pin[0]}, {"kind", "Check"}, {"checked", false}}), nullptr);
    EXPECT_EQ(f.call("menu_set_enabled", {{"rid", pin[0]}, {"kind", "Check"}, {"enabled", false}}), nullptr);
    EXPECT_EQ(f.call("menu_is_enabled", {{"rid", pin[0]}, {"kind", "Check"}}), false);
    EXPECT_EQ(f.menu_of("t").shape(), "More[Pin( )!|Quit|Deep[]]");
    // Only the click produced a message; the set_checked and set_enabled calls did not.
    auto got = f.delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second["message"], (json{{"id", "pin"}}));

    EXPECT_EQ(f.quits, 0);
    f.menus.item("Quit").click();
    EXPECT_EQ(f.quits, 1);
    // An unknown id answers null rather than an error.
    EXPECT_EQ(f.call("menu_get", {{"rid", menu}, {"kind", "Menu"}, {"id", "nowhere"}}), nullptr);
}

// Every refused call must answer its exact error and leave the tray's tree, the other menu and the
// panel unchanged.
TEST(MenuCommands, RefusalsLeaveTheMenusAsTheyWere) {
    Fixture f;
    auto item = f.make("MenuItem", {{"id", "a"}, {"text", "A"}});
    auto inner = f.make("Submenu", {{"id", "inner"}, {"text", "Inner"}});
    auto outer = f.make("Submenu", {{"id", "outer"}, {"text", "Outer"}, {"items", json::array({inner})}});
    auto menu =
        f.rid("menu_create", {{"kind", "Menu"}, {"options", {{"items", json::array({item, outer})}}}});
    auto other = f.rid("menu_create", {{"kind", "Menu"}});
    // An image placed straight into the page's resources gives a valid rid of another type, which
    // menu commands must reject as invalid.
    auto image = f.b.page_resources("main").add(
        std::make_shared<commands::ImageResource>(platform::Image{1, 1, {0, 0, 0, 0}}));
    f.call("tray_create", {{"options", {{"id", "t"}, {"menu", pair(menu, "Menu")}}}});
    auto const before = f.menu_of("t").shape();
    ASSERT_EQ(before, "A|Outer[Inner[]]");
    auto const rid = [](json const& h) { return h[0].get<std::uint32_t>(); };
    // Builds the text used for any rid that is unknown, of another type, or named with the wrong
    // kind, such as the item's rid sent as Check.
    auto const invalid = [](std::uint32_t r) {
        return "The resource id " + std::to_string(r) + " is invalid.";
    };

    struct Case {
        char const* cmd;
        json args;
        std::string error;
    } const cases[] = {
        {"menu_create",
         {{"kind", "Bogus"}},
         "invalid args `kind` for command `menu_create`: unknown variant `Bogus`, expected one of `Menu`, "
         "`MenuItem`, `Predefined`, `Submenu`, `Check`, `Icon`"},
        {"menu_create",
         {{"kind", "MenuItem"}, {"options", {{"id", "x"}}}},
         "command menu_create missing required key text"},
        {"menu_create",
         {{"kind", "Icon"}, {"options", {{"text", "x"}}}},
         "`Icon` menu items are not supported by Lark Gate on Linux"},
        {"menu_create",
         {{"kind", "Predefined"}, {"options", {{"item", {{"About", nullptr}}}}}},
         "the predefined menu item `About` is not supported by Lark Gate on Linux; `Separator` and `Quit` "
         "are"},
        {"menu_create",
         {{"kind", "MenuItem"}, {"options", {{"text", "x"}}}, {"handler", "nope"}},
         "invalid args `handler` for command `menu_create`: invalid channel value `nope`, expected a string "
         "in the "
         "`__CHANNEL__:ID` format"},
        {"menu_text", {{"rid", rid(item)}, {"kind", "Check"}}, invalid(rid(item))},
        {"menu_text", {{"rid", 4000}, {"kind", "MenuItem"}}, invalid(4000)},
        {"menu_text", {{"rid", image}, {"kind", "MenuItem"}}, invalid(image)},
        {"menu_text", {{"rid", menu}, {"kind", "Menu"}}, "a Menu has no text"},
        {"menu_is_checked", {{"rid", rid(item)}, {"kind", "MenuItem"}}, "a MenuItem has no checked state"},
        {"menu_append",
         {{"rid", other}, {"kind", "Menu"}, {"items", item}},
         "the menu item `a` is already in a menu; remove it from there first"},
        {"menu_append",
         {{"rid", other}, {"kind", "Menu"}, {"items", json::array({pair(menu, "Menu")})}},
         "a Menu cannot go inside another menu; use a Submenu"},
        {"menu_append",
         {{"rid", rid(inner)}, {"kind", "Submenu"}, {"items", outer}},
         "the menu item `outer` is already in a menu; remove it from there first"},
        {"menu_append",
         {{"rid", rid(item)}, {"kind", "MenuItem"}, {"items", json::array()}},
         "a MenuItem has no items"},
        {"menu_insert",
         {{"rid", other}, {"kind", "Menu"}, {"items", json::array()}, {"position", 1}},
         "position 1 is out of range: the menu has 0 items"},
        {"menu_append",
         {{"rid", other},
          {"kind", "Menu"},
          {"items", json::array({{{"text", "fine"}}, pair(9999, "MenuItem")})}},
         invalid(9999)},
        {"menu_remove",
         {{"rid", other}, {"kind", "Menu"}, {"item", item}},
         "the menu item `a` is not in this menu"},
        {"menu_set_as_app_menu", {{"rid", menu}, {"kind", "Menu"}}, "there is no application menu on Linux"},
        {"menu_set_as_window_menu",
         {{"rid", menu}, {"kind", "Menu"}},
         "Lark Gate's windows have no menu bar on Linux"},
        {"menu_set_as_windows_menu",
         {{"rid", rid(outer)}, {"kind", "Submenu"}},
         "there is no Windows menu on Linux: it belongs to the macOS application menu"},
        {"menu_set_as_help_menu",
         {{"rid", rid(outer)}, {"kind", "Submenu"}},
         "there is no Help menu on Linux: it belongs to the macOS application menu"},
        {"menu_create_default", json::object(),
         "there is no default menu on Linux: it is the macOS application menu"},
        {"menu_set_icon",
         {{"rid", rid(item)}, {"kind", "MenuItem"}, {"icon", image}},
         "menu item icons are not supported by Lark Gate on Linux"},
        {"menu_popup", {{"rid", menu}, {"kind", "Menu"}}, "window not found"},
        {"tray_create",
         {{"options", {{"id", "t2"}, {"menu", pair(menu, "Menu")}}}},
         "the menu is already shown by another tray icon"},
        {"tray_create",
         {{"options", {{"id", "t3"}, {"menu", outer}}}},
         "a tray icon's menu must be a Menu, not a Submenu"},
        {"tray_create", {{"options", {{"id", "t4"}, {"icon", rid(item)}}}}, invalid(rid(item))},
    };
    // Each case runs against the same starting state, since none of them may change anything.
    for (auto const& c : cases)
        EXPECT_EQ(f.call(c.cmd, c.args), (json{{"error", c.error}})) << c.cmd << " " << c.args.dump();

    // A submenu cannot be put inside itself or inside what it holds.
    ASSERT_EQ(f.call("menu_remove", {{"rid", menu}, {"kind", "Menu"}, {"item", outer}}), nullptr);
    EXPECT_EQ(f.call("menu_append", {{"rid", rid(inner)}, {"kind", "Submenu"}, {"items", outer}}),
              (json{{"error", "the submenu `outer` cannot go inside itself"}}));
    EXPECT_EQ(f.call("menu_append", {{"rid", rid(outer)}, {"kind", "Submenu"}, {"items", outer}}),
              (json{{"error", "the submenu `outer` cannot go inside itself"}}));
    // Putting outer back restores the starting tree, which the shape check below relies on.
    ASSERT_EQ(f.call("menu_append", {{"rid", menu}, {"kind", "Menu"}, {"items", outer}}), nullptr);

    EXPECT_EQ(f.menu_of("t").shape(), before);
    EXPECT_EQ(f.call("menu_items", {{"rid", other}, {"kind", "Menu"}}), json::array());
    EXPECT_EQ(f.menus.trays.count("t2") + f.menus.trays.count("t3") + f.menus.trays.count("t4"), 0u);
    // "fine" went with the call that was refused after making it.
    EXPECT_EQ(f.menus.items.size(), 3u);

    // With no menu system, even a plain menu_create fails.
    f.has_menus = false;
    EXPECT_EQ(f.call("menu_create", {{"kind", "Menu"}}),
              (json{{"error", "menus and tray icons are not available on this platform"}}));
}

TEST(MenuCommands, MovingEntriesAndClosedHandles) {
    Fixture f;
    auto a = f.make("MenuItem", {{"id", "a"}, {"text", "A"}});
    auto b = f.make("MenuItem", {{"id", "b"}, {"text", "B"}});
    auto one = f.rid("menu_create", {{"kind", "Menu"}});
    auto two = f.rid("menu_create", {{"kind", "Menu"}});
    f.call("tray_create", {{"options", {{"id", "one"}, {"menu", pair(one, "Menu")}}}});
    f.call("tray_create", {{"options", {{"id", "two"}, {"menu", pair(two, "Menu")}}}});

    EXPECT_EQ(f.call("menu_append", {{"rid", one}, {"kind", "Menu"}, {"items", json::array({b})}}), nullptr);
    EXPECT_EQ(f.call("menu_prepend", {{"rid", one}, {"kind", "Menu"}, {"items", a}}), nullptr);
    EXPECT_EQ(f.call("menu_insert", {{"rid", one},
                                     {"kind", "Menu"},
                                     {"position", 1},
                                     {"items", json::array({{{"id", "c"}, {"text", "C"}}})}}),
              nullptr);
    // prepend puts A first and insert at position 1 puts C between A and B.
    EXPECT_EQ(f.menu_of("one").shape(), "A|C|B");

    // Out of one menu, an entry may go into another.
    EXPECT_EQ(f.call("menu_remove", {{"rid", one}, {"kind", "Menu"}, {"item", a}}), nullptr);
    EXPECT_EQ(f.call("menu_append", {{"rid", two}, {"kind", "Menu"}, {"items", a}}), nullptr);
    // menu_remove_at answers the removed entry's [rid, kind] handle, here equal to b. A position
    // past the end answers null.
    EXPECT_EQ(f.call("menu_remove_at", {{"rid", one}, {"kind", "Menu"}, {"position", 1}}), b);
    EXPECT_EQ(f.call("menu_remove_at", {{"rid", one}, {"kind", "Menu"}, {"position", 5}}), nullptr);
    EXPECT_EQ(f.menu_of("one").shape(), "C");
    EXPECT_EQ(f.menu_of("two").shape(), "A");

    // A handle the page closed stays in its menu and is lent again under a new id.
    auto c = f.call("menu_get", {{"rid", one}, {"kind", "Menu"}, {"id", "c"}});
    ASSERT_EQ(f.call("resource_close", {{"rid", c[0]}}), nullptr);
    EXPECT_EQ(f.menu_of("one").shape(), "C");
    auto again = f.call("menu_items", {{"rid", one}, {"kind", "Menu"}});
    ASSERT_EQ(again.size(), 1u);
    // menu_items hands out a fresh rid for the same entry.
    EXPECT_NE(again[0][0], c[0]);
    EXPECT_EQ(f.call("menu_text", {{"rid", again[0][0]}, {"kind", "MenuItem"}}), "C");

    // A closed menu that a tray still shows stays whole; entries outlive the menus they were in.
    ASSERT_EQ(f.call("resource_close", {{"rid", two}}), nullptr);
    EXPECT_EQ(f.menu_of("two").shape(), "A");
    ASSERT_EQ(f.call("tray_remove_by_id", {{"id", "two"}}), nullptr);
    EXPECT_EQ(f.call("menu_text", {{"rid", a[0]}, {"kind", "MenuItem"}}), "A");
    // a can be appended to menu one, which shows it was detached when menu two's tray was removed.
    EXPECT_EQ(f.call("menu_append", {{"rid", one}, {"kind", "Menu"}, {"items", a}}), nullptr);
    EXPECT_EQ(f.menu_of("one").shape(), "C|A");
}

TEST(TrayCommands, TraysBelongToTheirPageAndGoWithIt) {
    Fixture f;
    auto icon = f.b.page_resources("main").add(
        std::make_shared<commands::ImageResource>(platform::Image{2, 2, std::vector<std::uint8_t>(16)}));
    auto menu = f.rid("menu_create", {{"kind", "Menu"}});
    auto tray = f.call("tray_create", {{"options",
                                        {{"id", "tray-icon"},
                                         {"menu", pair(menu, "Menu")},
                                         {"icon", icon},
                                         {"tooltip", "Lark Gate"},
                                         {"title", "3"},
                                         {"tempDirPath", "/somewhere"}}},
                                       {"handler", "__CHANNEL__:8"}});
    ASSERT_TRUE(tray.is_array()) << tray.dump();
    auto& shown = *f.menus.trays.at("tray-icon");
    // tray_create applies every option and makes the tray visible.
    EXPECT_EQ(std::tuple(shown.icon_width, shown.tooltip, shown.title, shown.temp_dir, shown.visible),
              std::tuple(2u, "Lark Gate", "3", "/somewhere", true));
    EXPECT_NE(shown.menu, nullptr);

    struct Step {
        char const* cmd;
        json args;
    } const steps[] = {
        {"tray_set_icon", {{"rid", tray[0]}, {"icon", nullptr}}},
        {"tray_set_title", {{"rid", tray[0]}, {"title", nullptr}}},
        {"tray_set_tooltip", {{"rid", tray[0]}, {"tooltip", "Hi"}}},
        {"tray_set_visible", {{"rid", tray[0]}, {"visible", false}}},
        {"tray_set_menu", {{"rid", tray[0]}, {"menu", nullptr}}},
        {"tray_set_temp_dir_path", {{"rid", tray[0]}, {"path", nullptr}}},
        {"tray_set_icon_as_template", {{"rid", tray[0]}, {"asTemplate", true}}},
        {"tray_set_show_menu_on_left_click", {{"rid", tray[0]}, {"onLeft", false}}},
    };
    for (auto const& s : steps)
        EXPECT_EQ(f.call(s.cmd, s.args), nullptr) << s.cmd;
    EXPECT_EQ(std::tuple(shown.icon_width, shown.tooltip, shown.title, shown.temp_dir, shown.visible),
              std::tuple(0u, "Hi", "", "", false));
    // The icon folder is created as named: only inside the program's own folders.
    EXPECT_EQ(
        f.call("tray_set_temp_dir_path", {{"rid", tray[0]}, {"path", "/somewhere/../etc/x"}}),
        (json{{"error", "cannot use the folder for the tray icon: the path /somewhere/../etc/x is outside "
                        "the folders Lark Gate may use"}}));
    EXPECT_EQ(f.call("tray_set_temp_dir_path", {{"rid", tray[0]}, {"path", "/somewhere/icons"}}), nullptr);
    EXPECT_EQ(shown.temp_dir, "/somewhere/icons");
    EXPECT_EQ(
        f.call("tray_create", {{"options", {{"id", "other"}, {"tempDirPath", "/home"}}}}),
        (json{{"error", "cannot use the folder for the tray icon: the path /home is outside the folders "
                        "Lark Gate may use"}}));
    // A refused create leaves no tray on the panel.
    EXPECT_FALSE(f.menus.trays.contains("other"));
    // The menu is still cleared by the earlier tray_set_menu with null.
    EXPECT_EQ(shown.menu, nullptr);

    // The id is the process's; the rid and the tray are the page's.
    EXPECT_EQ(f.call("tray_get_by_id", {{"id", "tray-icon"}}), tray[0]);
    // Another page cannot see the tray by id or use its rid, cannot reuse the id, and its
    // tray_remove_by_id leaves the tray in place.
    EXPECT_EQ(f.call("tray_get_by_id", {{"id", "tray-icon"}}, settings_page), nullptr);
    EXPECT_EQ(f.call("tray_set_title", {{"rid", tray[0]}, {"title", "x"}}, settings_page),
              (json{{"error", "The resource id " + tray[0].dump() + " is invalid."}}));
    EXPECT_EQ(f.call("tray_create", {{"options", {{"id", "tray-icon"}}}}, settings_page),
              (json{{"error", "a tray icon with the id `tray-icon` already exists"}}));
    ASSERT_EQ(f.call("tray_remove_by_id", {{"id", "tray-icon"}}, settings_page), nullptr);
    EXPECT_EQ(f.menus.trays.count("tray-icon"), 1u);

    // The same page making it again (a reload) replaces it; the old handle is gone.
    auto remade = f.call("tray_create", {{"options", {{"id", "tray-icon"}, {"menu", pair(menu, "Menu")}}}});
    ASSERT_TRUE(remade.is_array()) << remade.dump();
    EXPECT_EQ(f.call("tray_get_by_id", {{"id", "tray-icon"}}), remade[0]);
    EXPECT_TRUE(f.call("tray_set_visible", {{"rid", tray[0]}, {"visible", true}}).contains("error"));
    EXPECT_EQ(f.menus.trays.size(), 1u);

    // With no options, the tray gets an id with a generated prefix.
    auto generated = f.call("tray_create", json::object(), settings_page);
    EXPECT_TRUE(generated[1].get<std::string>().starts_with("lark-gate-tray-")) << generated.dump();
    EXPECT_EQ(f.menus.trays.size(), 2u);

    // Closing the page takes its trays off the panel and frees their ids; the end of the process takes the
    // rest.
    f.b.page_closed("main");
    EXPECT_EQ(f.menus.trays.count("tray-icon"), 0u);
    EXPECT_TRUE(f.call("tray_create", {{"options", {{"id", "tray-icon"}}}}, settings_page).is_array());
    // release_all removes every tray that is left, including the one made by settings.
    f.b.release_all();
    EXPECT_TRUE(f.menus.trays.empty());
}

} // namespace
