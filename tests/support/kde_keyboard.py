#!/usr/bin/python3
# The user's keyboard on a headless KDE Plasma session: a remote-desktop session of the desktop
# portal's own (KDE's backend grants a keyboard-only session without a dialog), kept for the whole
# test. Reads commands from stdin, one a line, and appends one answer line each to the file named by
# argv[1]:
#   keys K...   presses each chord (Control_L+v, Tab, space, a) and answers "keys"
# The first line, "ready", says the session has started. Needs the system's python3 with GObject
# introspection (python3-gi).
import sys
import time

from gi.repository import Gio, GLib

PORTAL, PATH = "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
NAMED = {"Return": 0xFF0D, "Escape": 0xFF1B, "Tab": 0xFF09, "space": 0x20, "Alt": 0xFFE9, "Control_L": 0xFFE3,
         "Shift": 0xFFE1, "Left": 0xFF51, "Right": 0xFF53, "Up": 0xFF52, "Down": 0xFF54}

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
sender = bus.get_unique_name()[1:].replace(".", "_")
out = open(sys.argv[1], "a", buffering=1)


def request(method, signature, args, token):
    loop = GLib.MainLoop()
    got = []

    def on_response(_conn, _sender, _path, _iface, _signal, params):
        got.append(params.unpack())
        loop.quit()

    path = f"{PATH}/request/{sender}/{token}"
    sub = bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Request", "Response", path, None, 0, on_response)
    bus.call_sync(PORTAL, PATH, REMOTE, method, GLib.Variant(signature, args), None, 0, -1, None)
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    bus.signal_unsubscribe(sub)
    if not got or got[0][0] != 0:
        sys.exit(f"kde_keyboard: {method} was refused: {got}")
    return got[0][1]


session = request("CreateSession", "(a{sv})", ({"handle_token": GLib.Variant("s", "kb1"),
                                                 "session_handle_token": GLib.Variant("s", "kb")},),
                  "kb1")["session_handle"]
request("SelectDevices", "(oa{sv})", (session, {"handle_token": GLib.Variant("s", "kb2"),
                                                "types": GLib.Variant("u", 1)}), "kb2")
request("Start", "(osa{sv})", (session, "", {"handle_token": GLib.Variant("s", "kb3")}), "kb3")
out.write("ready\n")


def key(sym, down):
    bus.call_sync(PORTAL, PATH, REMOTE, "NotifyKeyboardKeysym", GLib.Variant("(oa{sv}iu)", (session, {}, sym, down)),
                  None, 0, -1, None)


def press(chord):
    syms = [NAMED.get(p) or (ord(p) if len(p) == 1 else int(p, 0)) for p in chord.split("+")]
    for s in syms:
        key(s, True)
    for s in reversed(syms):
        key(s, False)
    time.sleep(0.15)


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "keys":
        for chord in words[1:]:
            press(chord)
        out.write("keys\n")
    else:
        out.write(f"unknown {words[0]}\n")
