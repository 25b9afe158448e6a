#!/usr/bin/python3
"""A window painted one colour, for screenshots to tell what lies above it.

Usage: fill_window.py --title NAME --colour RRGGBB [--width 400 --height 300 --x 0 --y 0]
"""

import argparse
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--title", required=True)
    ap.add_argument("--colour", required=True)
    ap.add_argument("--width", type=int, default=400)
    ap.add_argument("--height", type=int, default=300)
    ap.add_argument("--x", type=int, default=0)
    ap.add_argument("--y", type=int, default=0)
    opts = ap.parse_args(argv)
    css = Gtk.CssProvider()
    css.load_from_data(f"window {{ background: #{opts.colour}; }}".encode())
    Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css,
                                             Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    win = Gtk.Window(title=opts.title)
    win.set_default_size(opts.width, opts.height)
    win.move(opts.x, opts.y)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    print("ready", flush=True)
    Gtk.main()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
