#!/usr/bin/python3
# The user's keyboard on a headless GNOME session: a remote-desktop session of mutter's own, kept
# for the whole test (without a keyboard the compositor gives no window the keyboard focus). Reads
# commands from stdin, one a line, and appends one answer line each to the file named by argv[1]:
#   keys K...         presses each chord (Control_L+v, Tab, a) and answers "keys"
#   allow TITLE SECS  waits for the desktop's dialog TITLE to have the keyboard, turns its switch on
#                     and presses Share as a user would (Tab, Space, Alt+S); answers "allowed" once
#                     the dialog has gone, or "no dialog"
#   dialogs TITLE     answers "dialogs N": how many windows of that title are open now
# Needs the system's python3 with GObject introspection (python3-gi, gir1.2-atspi-2.0).
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

MUTTER = "org.gnome.Mutter.RemoteDesktop"
NAMED = {"Return": 0xFF0D, "Escape": 0xFF1B, "Tab": 0xFF09, "space": 0x20, "Alt": 0xFFE9, "Control_L": 0xFFE3, "Shift": 0xFFE1}

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
session = bus.call_sync(MUTTER, "/org/gnome/Mutter/RemoteDesktop", MUTTER, "CreateSession", None, None, 0, -1,
                        None).unpack()[0]
bus.call_sync(MUTTER, session, MUTTER + ".Session", "Start", None, None, 0, -1, None)
out = open(sys.argv[1], "a", buffering=1)


def answer(text):
    out.write(text + "\n")


def key(sym, down):
    bus.call_sync(MUTTER, session, MUTTER + ".Session", "NotifyKeyboardKeysym", GLib.Variant("(ub)", (sym, down)),
                  None, 0, -1, None)


def press(chord):
    syms = [NAMED.get(p) or (ord(p) if len(p) == 1 else int(p, 0)) for p in chord.split("+")]
    for s in syms:
        key(s, True)
    for s in reversed(syms):
        key(s, False)
    time.sleep(0.15)


def windows(title):
    found = []
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            for j in range(app.get_child_count()):
                w = app.get_child_at_index(j)
                if w is not None and w.get_name() == title:
                    found.append(w)
        except GLib.Error:
            continue  # an application that went away meanwhile
    return found


def active(w):
    try:
        return w.get_state_set().contains(Atspi.StateType.ACTIVE)
    except GLib.Error:
        return False


def allow(title, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if any(active(w) for w in windows(title)):
            # The dialog's widgets take keys a moment after its window has the keyboard.
            time.sleep(0.5)
            for chord in ("Tab", "space", "Alt+s"):
                press(chord)
            while windows(title) and time.time() < end:
                time.sleep(0.1)
            return "allowed" if not windows(title) else "dialog stayed"
        time.sleep(0.1)
    return "no dialog"


# The compositor gives windows the keyboard only once the new keyboard has sent a key.
press("Escape")
answer("ready")
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "keys":
        for chord in words[1:]:
            press(chord)
        answer("keys")
    elif words[0] == "allow":
        answer(allow(" ".join(words[1:-1]), float(words[-1])))
    elif words[0] == "dialogs":
        answer("dialogs %d" % len(windows(" ".join(words[1:]))))
bus.call_sync(MUTTER, session, MUTTER + ".Session", "Stop", None, None, 0, -1, None)
