#!/usr/bin/python3
"""A small GTK 3 window that offers a link as a drag source.

Usage: drag_source.py URI [--file PATH ...] [--target MIME=TEXT ...] [--no-plain] [--no-uri-list]
                      [--x 50] [--y 50] [--size 120] [--title "Drag Source"]

Offers text/uri-list ("URI\\r\\n" plus one line per --file) and text/plain (URI),
plus any extra --target; with --no-uri-list it is a drag of plain text (URI may be any text).
Prints "ready" once mapped, and one line per drag event, so a test can tell "the drag never
started" from "the drop was ignored".
"""

import argparse
import pathlib
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(*words):
    print(*words, flush=True)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("uri")
    ap.add_argument("--file", action="append", default=[], help="also list this file in text/uri-list")
    ap.add_argument("--target", action="append", default=[], metavar="MIME=TEXT", help="extra target")
    ap.add_argument("--no-plain", action="store_true", help="do not offer text/plain")
    ap.add_argument("--no-uri-list", action="store_true", help="do not offer text/uri-list")
    ap.add_argument("--x", type=int, default=50)
    ap.add_argument("--y", type=int, default=50)
    ap.add_argument("--size", type=int, default=120)
    ap.add_argument("--title", default="Drag Source")
    opts = ap.parse_args(argv)

    uris = [opts.uri] + [pathlib.Path(f).resolve().as_uri() for f in opts.file]
    payload = {} if opts.no_uri_list else {"text/uri-list": "".join(u + "\r\n" for u in uris).encode()}
    if not opts.no_plain:
        payload["text/plain"] = opts.uri.encode()
    for entry in opts.target:
        mime, sep, text = entry.partition("=")
        if not sep:
            ap.error(f"--target needs MIME=TEXT, got {entry!r}")
        payload[mime] = text.encode()

    names = list(payload)
    targets = [Gtk.TargetEntry.new(name, Gtk.TargetFlags.OTHER_APP, i) for i, name in enumerate(names)]

    win = Gtk.Window(title=opts.title)
    win.set_decorated(False)
    win.set_resizable(False)
    win.set_default_size(opts.size, opts.size)
    win.move(opts.x, opts.y)

    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    win.add(box)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, targets,
                        Gdk.DragAction.COPY | Gdk.DragAction.LINK | Gdk.DragAction.MOVE)

    def on_get(_w, _ctx, selection, info, _time):
        name = names[info]
        selection.set(Gdk.Atom.intern(name, False), 8, payload[name])
        say("data-get", name)

    def on_end(_w, _ctx):
        say("drag-end")

    def on_failed(_w, _ctx, result):
        say("drag-failed", result.value_nick)
        return False

    box.connect("drag-begin", lambda *_: say("drag-begin"))
    box.connect("drag-data-get", on_get)
    box.connect("drag-end", on_end)
    box.connect("drag-failed", on_failed)

    def on_map(*_):
        # Give the X server a moment to finish placing the window before tests act.
        GLib.timeout_add(100, lambda: say("ready") or False)
        return False

    win.connect("map-event", on_map)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
