"""End-to-end checks of the tray icon and its menu, read and clicked over D-Bus as a panel would.

The private session bus has no panel, so a small StatusNotifierWatcher stands in for one: the app
registers its item with it, which tells the test the app's bus name and the item's object path.
"""

import struct
import sys
import time
import unittest
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from harness import INVOKE_JS, PYTHON, Desktop, HarnessTimeout, wait_for, window_handle  # noqa: E402

TRAY_ID = "tray-icon"
ITEM_PATH = "/org/ayatana/NotificationItem/tray_icon"
MENU_IFACE = "com.canonical.dbusmenu"
ITEM_IFACE = "org.kde.StatusNotifierItem"

WATCHER = r"""
import sys
from gi.repository import Gio, GLib
XML = '''<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>'''
items = []
def method(conn, sender, path, iface, name, params, invocation):
    if name == "RegisterStatusNotifierItem":
        (where,) = params.unpack()
        print("item", sender, where, flush=True)
        items.append(sender + where if where.startswith("/") else where)
        conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (items[-1],)))
    invocation.return_value(None)
def prop(conn, sender, path, iface, name):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[name]
def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object("/StatusNotifierWatcher", info, method, prop, None)
Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                 on_bus, lambda c, n: print("ready", flush=True), lambda c, n: sys.exit(3))
GLib.MainLoop().run()
"""


# The drop zone's menu, made the way its page makes it. Channel messages collect in
# window.__tray.seen as [channel name, message].
DROP_ZONE_MENU_JS = """
const [trayId, done] = arguments;
const {invoke, Channel} = window.__LARK_GATE__;
const seen = window.__tray ? window.__tray.seen : [];
const channel = name => {
  const c = new Channel();
  c.onmessage = m => seen.push([name, m]);
  return c;
};
(async () => {
  const [hide, hideId] = await invoke("menu_create", {kind: "MenuItem",
    options: {id: "visibility", text: "Hide"}, handler: channel("visibility")});
  const [separator] = await invoke("menu_create", {kind: "Predefined", options: {item: "Separator"}});
  const [menu] = await invoke("menu_create", {kind: "Menu", options: {items: [
    [hide, "MenuItem"], [separator, "Predefined"],
    {id: "settings", text: "Settings", handler: channel("settings")},
    {id: "quit", text: "Quit", handler: channel("quit")}]}});
  const icon = await invoke("app_default_window_icon", {});
  const size = await invoke("image_size", {rid: icon});
  const [tray, id] = await invoke("tray_create", {options: {id: trayId, menu: [menu, "Menu"], icon,
    tooltip: "Lark Gate"}, handler: channel("tray")});
  window.__tray = {seen, hide, menu, tray};
  done({hide, hideId, separator, menu, icon, size, tray, id});
})().catch(error => done({error: String(error)}));
"""


# A page channel whose messages join window.__tray.seen; answers its "__CHANNEL__:N" form.
CHANNEL_JS = """
const [name] = arguments;
window.__tray = window.__tray || {seen: []};
const channel = new window.__LARK_GATE__.Channel();
channel.onmessage = m => window.__tray.seen.push([name, m]);
(window.__trayChannels = window.__trayChannels || []).push(channel);
return channel.toJSON();
"""


def png_size(path):
    data = Path(path).read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    return struct.unpack(">II", data[16:24])


def layout_entries(layout):
    """The entries below the root as {id, ...properties, children: [...]}."""
    _rev, (_root, _props, children) = layout

    def walk(kids):
        return [{"id": i, **props, "children": walk(inner)} for i, props, inner in kids]
    return walk(children)


class Bus:
    """Calls on the Desktop's private session bus, answered as Python values."""

    def __init__(self, address):
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                 Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

    def call(self, dest, path, iface, method, signature=None, args=()):
        params = GLib.Variant(signature, tuple(args)) if signature else None
        result = self.conn.call_sync(dest, path, iface, method, params, None, Gio.DBusCallFlags.NONE, 5000, None)
        return result.unpack() if result is not None else None

    def nodes(self, dest, path):
        xml = self.call(dest, path, "org.freedesktop.DBus.Introspectable", "Introspect")[0]
        return Gio.DBusNodeInfo.new_for_xml(xml)

    def exports(self, dest, path, iface):
        try:
            return any(i.name == iface for i in self.nodes(dest, path).interfaces)
        except GLib.Error:
            return False


class TrayCase(unittest.TestCase):
    """A Desktop with a stand-in panel and the app, attached through WebDriver."""

    @classmethod
    def start(cls, name, before_app=None, compositor=False, app_env=None):
        cls.desktop = Desktop(name, compositor=compositor)
        cls.addClassCleanup(cls.desktop.close)
        cls.desktop.start()
        if before_app:
            before_app(cls.desktop)
        cls.watcher = cls.desktop.spawn("sni-watcher", [PYTHON, "-c", WATCHER])
        cls.wait_for(lambda: "ready" in cls.watcher.stdout_text().split(), "the stand-in panel")
        cls.bus = Bus(cls.desktop.bus_address)
        cls.app = cls.desktop.start_app(automation=True, extra_env=app_env)
        cls.app.wait_window()
        cls.wd = cls.app.attach_webdriver()
        # The drop zone makes its own tray at start; the tests' trays with its id replace it, so
        # they wait for it first.
        cls.page_tray = cls.wait_for(lambda: cls.invoke("tray_get_by_id", {"id": TRAY_ID}).get("value"),
                                     "the drop zone's own tray")
        cls.page_name = cls.registered(ITEM_PATH)
        cls.page_layout = cls.layout(cls.page_name, ITEM_PATH)

    wait_for = staticmethod(wait_for)

    @classmethod
    def invoke(cls, cmd, args=None):
        return cls.wd.execute_async(INVOKE_JS, cmd, args or {})

    def ok(self, cmd, args=None):
        got = self.invoke(cmd, args)
        self.assertTrue(got.get("ok"), f"{cmd} {args}: {got}")
        return got["value"]

    def make_tray(self, tray_id):
        made = self.wd.execute_async(DROP_ZONE_MENU_JS, tray_id)
        self.assertNotIn("error", made, made)
        return made

    @classmethod
    def registered(cls, path, after=0, app=None):
        """The bus name that registered the item at `path` with the stand-in panel (only
        registrations past `after` characters of the panel's output count). With `app`, fails
        at once if it ends first, and waits longer: a start right after a killed run can be slow
        on a loaded machine."""
        def find():
            for line in cls.watcher.stdout_text()[after:].splitlines():
                parts = line.split()
                if parts[:1] == ["item"] and parts[2] == path:
                    return parts[1]
            if app is not None and not app.running():
                raise AssertionError(f"the app ended before its tray registered: "
                                     f"{app.proc.stderr_text()[-2000:]}")
            return None
        try:
            return cls.wait_for(find, f"registration of {path}", timeout=10 if app is None else 30)
        except HarnessTimeout:
            if app is not None:
                print(f"app stderr: {app.proc.stderr_text()[-3000:]}", file=sys.stderr)
            raise

    def entry(self, label, bus_name=None):
        """The drop zone's menu entry reading `label`, if there is one now."""
        found = [e for e in self.layout(bus_name or self.page_name, ITEM_PATH) if e.get("label") == label]
        return found[0] if found else None

    def click_label(self, label, bus_name=None):
        """Click the drop zone's menu entry reading `label`, as a panel would."""
        entry = self.wait_for(lambda: self.entry(label, bus_name), f"the {label!r} entry")
        self.click(bus_name or self.page_name, ITEM_PATH, entry["id"])

    def start_with_tray(self, name, **kw):
        """Another run in the same home; answers the app and its tray's bus name."""
        seen = len(self.watcher.stdout_text())
        app = self.desktop.start_app(name=name, **kw)
        app.wait_window()
        return app, self.registered(ITEM_PATH, after=seen, app=app)

    @classmethod
    def layout(cls, name, path):
        return layout_entries(cls.bus.call(name, path + "/Menu", MENU_IFACE, "GetLayout", "(iias)",
                                           (0, -1, [])))

    @classmethod
    def click(cls, name, path, entry_id):
        cls.bus.call(name, path + "/Menu", MENU_IFACE, "Event", "(isvu)",
                     (entry_id, "clicked", GLib.Variant("i", 0), 0))

    @classmethod
    def item_props(cls, name, path):
        return cls.bus.call(name, path, "org.freedesktop.DBus.Properties", "GetAll", "(s)", (ITEM_IFACE,))[0]

    @classmethod
    def seen(cls):
        return cls.wd.execute("return window.__tray ? window.__tray.seen : []")


class TrayMenu(TrayCase):
    made = None  # the tests' drop zone menu, made once and read by each test

    @classmethod
    def setUpClass(cls):
        cls.start("tray")

    def drop_zone(self):
        if TrayMenu.made is None:
            TrayMenu.made = self.make_tray(TRAY_ID)
        return TrayMenu.made, self.registered(ITEM_PATH)

    def test_drop_zone_page_makes_its_tray_at_start(self):
        self.assertEqual([(e.get("type"), e.get("label")) for e in self.page_layout],
                         [(None, "Hide"), (None, "Settings"), (None, "Recent links"), ("separator", None),
                          (None, "Quit")])

    def test_drop_zone_menu_is_exported_and_clicks_reach_the_page_in_order(self):
        made, name = self.drop_zone()
        self.assertEqual(made["id"], TRAY_ID)
        self.assertEqual(made["hideId"], "visibility")

        entries = self.layout(name, ITEM_PATH)
        self.assertEqual([(e.get("type"), e.get("label")) for e in entries],
                         [(None, "Hide"), ("separator", None), (None, "Settings"), (None, "Quit")])
        by_label = {e.get("label"): e["id"] for e in entries}

        props = self.item_props(name, ITEM_PATH)
        self.assertEqual((props["Id"], props["Status"], props["Title"]), (TRAY_ID, "Active", "Lark Gate"))
        self.assertEqual(props["Menu"], ITEM_PATH + "/Menu")
        icon = Path(props["IconThemePath"]) / (props["IconName"] + ".png")
        self.assertTrue(icon.is_file(), props)
        self.assertEqual(png_size(icon), (made["size"]["width"], made["size"]["height"]))

        before = len(self.seen())
        for label in ("Hide", "Hide", "Settings", "Quit"):
            self.click(name, ITEM_PATH, by_label[label])
        got = self.wait_for(lambda: (s := self.seen()) and len(s) >= before + 4 and s, "four menu messages")
        self.assertEqual(got[before:], [["visibility", {"id": "visibility"}], ["visibility", {"id": "visibility"}],
                                        ["settings", {"id": "settings"}], ["quit", {"id": "quit"}]])

        # The label of an already exported entry follows the page.
        self.ok("menu_set_text", {"rid": made["hide"], "kind": "MenuItem", "text": "Show"})
        self.assertEqual(self.ok("menu_text", {"rid": made["hide"], "kind": "MenuItem"}), "Show")
        self.wait_for(lambda: self.layout(name, ITEM_PATH)[0].get("label") == "Show", "the new label")
        time.sleep(0.3)
        self.assertEqual(len(self.seen()), before + 4, "a click message more than the clicks")

    def test_entries_added_later_are_exported_and_follow_their_state(self):
        made, name = self.drop_zone()
        check, check_id = self.ok("menu_create", {"kind": "Check", "options": {"text": "Pin", "checked": False},
                                                  "handler": self.wd.execute(CHANNEL_JS, "pin")})
        self.assertTrue(check_id.startswith("lark-gate-"), check_id)
        sub, _ = self.ok("menu_create", {"kind": "Submenu", "options": {"id": "more", "text": "More",
                                                                         "items": [[check, "Check"]]}})
        self.ok("menu_insert", {"rid": made["menu"], "kind": "Menu", "items": [sub, "Submenu"], "position": 1})
        self.assertEqual(self.ok("menu_get", {"rid": made["menu"], "kind": "Menu", "id": check_id}), [check, "Check"])
        self.assertEqual(self.ok("menu_items", {"rid": made["menu"], "kind": "Menu"})[:2],
                         [[made["hide"], "MenuItem"], [sub, "Submenu"]])

        def inner():
            entries = self.layout(name, ITEM_PATH)
            return len(entries) > 1 and entries[1].get("label") == "More" and entries[1]["children"] and entries[1]
        more = self.wait_for(inner, "the submenu in the exported menu")
        pin = more["children"][0]
        self.assertEqual((pin.get("label"), pin.get("toggle-type"), pin.get("toggle-state")), ("Pin", "checkmark", 0))

        self.click(name, ITEM_PATH, pin["id"])
        self.wait_for(lambda: ["pin", {"id": check_id}] in self.seen(), "the click on Pin")
        self.assertTrue(self.ok("menu_is_checked", {"rid": check, "kind": "Check"}))
        # A change made by the page is no click.
        self.ok("menu_set_checked", {"rid": check, "kind": "Check", "checked": False})
        self.ok("menu_set_enabled", {"rid": check, "kind": "Check", "enabled": False})
        self.assertFalse(self.ok("menu_is_checked", {"rid": check, "kind": "Check"}))
        self.assertFalse(self.ok("menu_is_enabled", {"rid": check, "kind": "Check"}))
        pin = self.wait_for(lambda: (p := self.layout(name, ITEM_PATH)[1]["children"][0]).get("enabled") is False
                            and p, "Pin disabled")
        self.assertEqual(pin.get("toggle-state"), 0)
        self.assertEqual([m for m in self.seen() if m[0] == "pin"], [["pin", {"id": check_id}]])

        # Taken out again, the menu is as it was.
        self.assertEqual(self.ok("menu_remove_at", {"rid": made["menu"], "kind": "Menu", "position": 1}),
                         [sub, "Submenu"])
        self.wait_for(lambda: [e.get("label") for e in self.layout(name, ITEM_PATH)][1:2] == [None],
                      "the submenu gone from the exported menu")

    def test_refusals(self):
        made, _ = self.drop_zone()
        plain, plain_id = self.ok("menu_create", {"kind": "MenuItem", "options": {"text": "Loose"}})
        other_menu, _ = self.ok("menu_create", {"kind": "Menu", "options": {"items": []}})
        no_menu = "there is no application menu on Linux"
        cases = [
            ("menu_create", {"kind": "Bogus", "options": {"text": "x"}},
             "invalid args `kind` for command `menu_create`: unknown variant `Bogus`, expected one of `Menu`, "
             "`MenuItem`, `Predefined`, `Submenu`, `Check`, `Icon`"),
            ("menu_create", {"kind": "Menu", "options": {"items": [[987654, "MenuItem"]]}},
             "The resource id 987654 is invalid."),
            # The right rid with the wrong kind names nothing.
            ("menu_text", {"rid": made["hide"], "kind": "Check"}, f"The resource id {made['hide']} is invalid."),
            ("menu_append", {"rid": other_menu, "kind": "Menu", "items": [made["hide"], "MenuItem"]},
             "the menu item `visibility` is already in a menu; remove it from there first"),
            ("menu_append", {"rid": other_menu, "kind": "Menu", "items": [[plain, "MenuItem"], [plain, "MenuItem"]]},
             f"the menu item `{plain_id}` is already in a menu; remove it from there first"),
            ("menu_append", {"rid": other_menu, "kind": "Menu", "items": [made["menu"], "Menu"]},
             "a Menu cannot go inside another menu; use a Submenu"),
            ("menu_insert", {"rid": other_menu, "kind": "Menu", "items": [plain, "MenuItem"], "position": 5},
             "position 5 is out of range: the menu has 0 items"),
            ("menu_set_checked", {"rid": plain, "kind": "MenuItem", "checked": True},
             "a MenuItem has no checked state"),
            ("menu_set_accelerator", {"rid": plain, "kind": "MenuItem", "accelerator": "Ctrl+Nope"},
             "invalid accelerator `Ctrl+Nope`: unknown key `Nope`"),
            ("menu_create", {"kind": "Predefined", "options": {"item": "Copy"}},
             "the predefined menu item `Copy` is not supported by Lark Gate on Linux; `Separator` and `Quit` are"),
            ("menu_set_as_app_menu", {"rid": made["menu"], "kind": "Menu"}, no_menu),
            ("menu_set_as_help_menu", {"rid": made["menu"], "kind": "Menu"},
             "there is no Help menu on Linux: it belongs to the macOS application menu"),
            ("menu_create_default", {}, "there is no default menu on Linux: it is the macOS application menu"),
            ("tray_set_menu", {"rid": made["tray"], "menu": [plain, "MenuItem"]},
             "a tray icon's menu must be a Menu, not a MenuItem"),
            ("tray_set_icon", {"rid": made["tray"], "icon": made["menu"]},
             f"The resource id {made['menu']} is invalid."),
        ]
        for cmd, args, want in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(self.invoke(cmd, args), {"ok": False, "error": want})
        # Nothing refused above changed the menus.
        self.assertEqual(self.ok("menu_items", {"rid": other_menu, "kind": "Menu"}), [])
        self.assertEqual(self.ok("menu_items", {"rid": made["menu"], "kind": "Menu"})[0], [made["hide"], "MenuItem"])

    def test_popped_up_menu_takes_the_keyboard(self):
        made, _ = self.drop_zone()
        before = len(self.seen())
        self.ok("menu_popup", {"rid": made["menu"], "kind": "Menu", "at": {"x": 20, "y": 20}})
        self.desktop.screenshot("popup")
        self.desktop.run(["xdotool", "key", "--delay", "150", "Down", "Return"])
        got = self.wait_for(lambda: (s := self.seen()) and len(s) > before and s, "the chosen entry's message")
        self.assertEqual(got[before:], [["visibility", {"id": "visibility"}]])

    def test_resource_ids_belong_to_their_page(self):
        made, _ = self.drop_zone()
        main = self.wd.window_handle()
        self.ok("window_create", {"options": {"label": "settings", "url": "settings.html", "width": 800,
                                              "height": 600, "title": "Lark Gate - Settings", "center": True}})
        settings = window_handle(self.wd, "settings")
        self.wd.switch_window(settings)
        try:
            self.wait_for(lambda: self.wd.execute("return !!window.__LARK_GATE__"), "the settings page")
            for cmd, args, rid in [
                ("menu_text", {"rid": made["hide"], "kind": "MenuItem"}, made["hide"]),
                ("menu_items", {"rid": made["menu"], "kind": "Menu"}, made["menu"]),
                ("tray_set_title", {"rid": made["tray"], "title": "x"}, made["tray"]),
                ("menu_create", {"kind": "Menu", "options": {"items": [[made["hide"], "MenuItem"]]}}, made["hide"]),
            ]:
                with self.subTest(cmd=cmd):
                    self.assertEqual(self.invoke(cmd, args),
                                     {"ok": False, "error": f"The resource id {rid} is invalid."})
            # Tray ids are the process's: another page neither finds nor takes this one.
            self.assertEqual(self.ok("tray_get_by_id", {"id": TRAY_ID}), None)
            self.assertEqual(self.invoke("tray_create", {"options": {"id": TRAY_ID}}),
                             {"ok": False, "error": f"a tray icon with the id `{TRAY_ID}` already exists"})
        finally:
            self.wd.switch_window(main)
        self.assertEqual(self.ok("tray_get_by_id", {"id": TRAY_ID}), made["tray"])

    def test_closing_a_tray_takes_it_off_the_bus_and_deletes_its_icon(self):
        made = self.make_tray("tray-two")
        path = "/org/ayatana/NotificationItem/tray_two"
        name = self.registered(path)
        props = self.item_props(name, path)
        folder = Path(props["IconThemePath"])
        icon = folder / (props["IconName"] + ".png")
        self.assertTrue(icon.is_file(), props)
        self.assertTrue(folder.is_relative_to(self.desktop.root / "runtime"), folder)

        # A new icon is a new file; the old one goes.
        self.ok("tray_set_icon", {"rid": made["tray"], "icon": made["icon"]})
        props = self.item_props(name, path)
        self.assertFalse(icon.exists())
        self.assertEqual(sorted(p.name for p in folder.iterdir()), [props["IconName"] + ".png"])

        self.ok("tray_set_title", {"rid": made["tray"], "title": "3 links"})
        self.ok("tray_set_tooltip", {"rid": made["tray"], "tooltip": "Lark Gate: 3 links"})
        props = self.item_props(name, path)
        self.assertEqual((props["XAyatanaLabel"], props["Title"]), ("3 links", "Lark Gate: 3 links"))

        self.ok("tray_set_visible", {"rid": made["tray"], "visible": False})
        self.assertEqual(self.item_props(name, path)["Status"], "Passive")
        self.ok("tray_set_visible", {"rid": made["tray"], "visible": True})

        self.ok("resource_close", {"rid": made["tray"]})
        self.wait_for(lambda: not self.bus.exports(name, path, ITEM_IFACE), "the item gone from the bus")
        self.assertFalse(folder.exists())
        self.assertEqual(self.ok("tray_get_by_id", {"id": "tray-two"}), None)
        self.assertEqual(self.invoke("tray_set_title", {"rid": made["tray"], "title": "x"}),
                         {"ok": False, "error": f"The resource id {made['tray']} is invalid."})


class TrayAtExit(TrayCase):
    @classmethod
    def setUpClass(cls):
        cls.start("tray-exit")

    def test_every_tray_is_removed_when_the_app_ends(self):
        made = self.make_tray(TRAY_ID)
        name = self.registered(ITEM_PATH)
        folder = Path(self.item_props(name, ITEM_PATH)["IconThemePath"])
        self.assertTrue(any(folder.iterdir()))
        # The Quit entry of the page's menu ends the app as the user would.
        quit_item, _ = self.ok("menu_create", {"kind": "Predefined", "options": {"item": "Quit", "text": "Exit"}})
        self.ok("menu_append", {"rid": made["menu"], "kind": "Menu", "items": [quit_item, "Predefined"]})
        entry = self.wait_for(lambda: [e for e in self.layout(name, ITEM_PATH) if e.get("label") == "Exit"],
                              "the Exit entry")[0]
        self.click(name, ITEM_PATH, entry["id"])
        self.assertEqual(self.app.wait_exit(10), 0, self.app.proc.stderr_text()[-2000:])
        self.assertFalse(folder.exists(), list(folder.iterdir()) if folder.exists() else None)
