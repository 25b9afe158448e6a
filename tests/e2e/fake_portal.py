"""A stand-in for xdg-desktop-portal's Settings interface on a private session bus: answers
org.freedesktop.appearance color-scheme with the value given on the command line, and changes it
(with the portal's SettingChanged signal) when dev.larkgate.test.Appearance.Set is called.

Usage: fake_portal.py SCHEME   (0 no preference, 1 prefer dark, 2 prefer light)
Prints "ready" once it owns org.freedesktop.portal.Desktop.
"""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PATH = "/org/freedesktop/portal/desktop"
XML = """<node>
<interface name="org.freedesktop.portal.Settings">
  <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="dev.larkgate.test.Appearance">
  <method name="Set"><arg type="u" direction="in"/></method>
</interface>
</node>"""

scheme = int(sys.argv[1])


def method(conn, sender, path, iface, name, params, invocation):
    global scheme
    if name == "Set":
        (scheme,) = params.unpack()
        conn.emit_signal(None, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                         GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme",
                                                GLib.Variant("u", scheme))))
        invocation.return_value(None)
        return
    value = GLib.Variant("u", scheme)
    if name == "ReadAll":
        invocation.return_value(GLib.Variant("(a{sa{sv}})", ({"org.freedesktop.appearance": {"color-scheme": value}},)))
        return
    namespace, key = params.unpack()
    if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
        return
    # Read wraps the value once more, as the portal does.
    invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", value) if name == "Read" else value,)))


def prop(conn, sender, path, iface, name):
    return GLib.Variant("u", 2)


def on_bus(conn, name):
    for info in Gio.DBusNodeInfo.new_for_xml(XML).interfaces:
        conn.register_object(PATH, info, method, prop, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 on_bus, lambda c, n: print("ready", flush=True), lambda c, n: sys.exit(3))
GLib.MainLoop().run()
