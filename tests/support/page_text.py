#!/usr/bin/python3
# The texts a running program's windows show, as its accessibility tree gives them (WebKitGTK puts a
# page's text there): one per line, for the applications whose accessible name contains NAME. Runs
# on the session bus whose accessibility bus the program uses.
# Usage: page_text.py NAME
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def walk(node, depth, out):
    if node is None or depth > 80:
        return
    try:
        name = node.get_name()
        if name:
            out.append(name)
        text = node.get_text_iface()
        if text is not None:
            s = text.get_text(0, text.get_character_count())
            if s:
                out.append(s)
        for i in range(node.get_child_count()):
            walk(node.get_child_at_index(i), depth + 1, out)
    except GLib.Error:
        pass  # a node that went away meanwhile


if len(sys.argv) != 2:
    sys.exit("usage: page_text.py NAME")
out = []
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    try:
        if app is not None and sys.argv[1].lower() in (app.get_name() or "").lower():
            walk(app, 0, out)
    except GLib.Error:
        continue
print("\n".join(out))
