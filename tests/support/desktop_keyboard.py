#!/usr/bin/python3
# The user's keyboard on a headless Wayland desktop that offers no virtual keyboard, kept for the
# whole test. argv[1] names the desktop's way to it:
#   portal   a remote-desktop session of the desktop portal's own (KDE's backend grants a
#            keyboard-only session without a dialog)
#   mutter   a remote-desktop session of mutter's own (without a keyboard the compositor gives no
#            window the keyboard focus)
# Reads commands from stdin, one a line, and appends one answer line each to the file named by
# argv[2]; the first line, "ready", says the session has started:
#   keys K...         presses each chord (Control_L+v, Tab, space, a) and answers "keys"
#   allow TITLE SECS  (mutter) waits for the desktop's dialog TITLE to have the keyboard, turns its
#                     switch on and presses Share as a user would (Tab, Space, Alt+S); answers
#                     "allowed" once the dialog has gone, or "no dialog"
#   share TITLE SECS  (mutter) the same for a dialog whose choice is made already (GNOME's screen
#                     share picks the only monitor): presses Share alone
#   dialogs TITLE     (mutter) answers "dialogs N": how many windows of that title are open now
# Needs the system's python3 with GObject introspection (python3-gi; for mutter gir1.2-atspi-2.0).
import sys
import time

import gi
from gi.repository import Gio, GLib

NAMED = {"Return": 0xFF0D, "Escape": 0xFF1B, "Tab": 0xFF09, "space": 0x20, "Alt": 0xFFE9, "Control_L": 0xFFE3,
         "Shift": 0xFFE1, "Left": 0xFF51, "Right": 0xFF53, "Up": 0xFF52, "Down": 0xFF54}

bus = Gio.bus_get_sync(Gio.BusType.SESSION)


class Portal:
    NAME, PATH = "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop"
    REMOTE = "org.freedesktop.portal.RemoteDesktop"

    def __init__(self):
        self.sender = bus.get_unique_name()[1:].replace(".", "_")
        self.session = self.request("CreateSession", "(a{sv})",
                                    ({"handle_token": GLib.Variant("s", "kb1"),
                                      "session_handle_token": GLib.Variant("s", "kb")},), "kb1")["session_handle"]
        self.request("SelectDevices", "(oa{sv})", (self.session, {"handle_token": GLib.Variant("s", "kb2"),
                                                                  "types": GLib.Variant("u", 1)}), "kb2")
        self.request("Start", "(osa{sv})", (self.session, "", {"handle_token": GLib.Variant("s", "kb3")}), "kb3")

    def request(self, method, signature, args, token):
        loop = GLib.MainLoop()
        got = []

        def on_response(_conn, _sender, _path, _iface, _signal, params):
            got.append(params.unpack())
            loop.quit()

        path = f"{self.PATH}/request/{self.sender}/{token}"
        sub = bus.signal_subscribe(self.NAME, "org.freedesktop.portal.Request", "Response", path, None, 0,
                                   on_response)
        bus.call_sync(self.NAME, self.PATH, self.REMOTE, method, GLib.Variant(signature, args), None, 0, -1, None)
        GLib.timeout_add_seconds(60, loop.quit)
        loop.run()
        bus.signal_unsubscribe(sub)
        if not got or got[0][0] != 0:
            sys.exit(f"desktop_keyboard: {method} was refused: {got}")
        return got[0][1]

    def key(self, sym, down):
        bus.call_sync(self.NAME, self.PATH, self.REMOTE, "NotifyKeyboardKeysym",
                      GLib.Variant("(oa{sv}iu)", (self.session, {}, sym, down)), None, 0, -1, None)

    def stop(self):
        pass


class Mutter:
    NAME = "org.gnome.Mutter.RemoteDesktop"

    def __init__(self):
        self.session = bus.call_sync(self.NAME, "/org/gnome/Mutter/RemoteDesktop", self.NAME, "CreateSession", None,
                                     None, 0, -1, None).unpack()[0]
        bus.call_sync(self.NAME, self.session, self.NAME + ".Session", "Start", None, None, 0, -1, None)

    def key(self, sym, down):
        bus.call_sync(self.NAME, self.session, self.NAME + ".Session", "NotifyKeyboardKeysym",
                      GLib.Variant("(ub)", (sym, down)), None, 0, -1, None)

    def stop(self):
        bus.call_sync(self.NAME, self.session, self.NAME + ".Session", "Stop", None, None, 0, -1, None)


if len(sys.argv) != 3 or sys.argv[1] not in ("portal", "mutter"):
    sys.exit("usage: desktop_keyboard.py portal|mutter ANSWERS_FILE")
keyboard = Portal() if sys.argv[1] == "portal" else Mutter()
out = open(sys.argv[2], "a", buffering=1)


def press(chord):
    syms = [NAMED.get(p) or (ord(p) if len(p) == 1 else int(p, 0)) for p in chord.split("+")]
    for s in syms:
        keyboard.key(s, True)
    for s in reversed(syms):
        keyboard.key(s, False)
    time.sleep(0.15)


def windows(title):
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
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
    from gi.repository import Atspi
    try:
        return w.get_state_set().contains(Atspi.StateType.ACTIVE)
    except GLib.Error:
        return False


def allow(title, seconds, chords=("Tab", "space", "Alt+s")):
    end = time.time() + seconds
    while time.time() < end:
        if any(active(w) for w in windows(title)):
            # The dialog's widgets take keys a moment after its window has the keyboard.
            time.sleep(0.5)
            for chord in chords:
                press(chord)
            while windows(title) and time.time() < end:
                time.sleep(0.1)
            return "allowed" if not windows(title) else "dialog stayed"
        time.sleep(0.1)
    return "no dialog"


if isinstance(keyboard, Mutter):
    # The compositor gives windows the keyboard only once the new keyboard has sent a key.
    press("Escape")
out.write("ready\n")
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "keys":
        for chord in words[1:]:
            press(chord)
        out.write("keys\n")
    elif words[0] == "allow":
        out.write(allow(" ".join(words[1:-1]), float(words[-1])) + "\n")
    elif words[0] == "share":
        out.write(allow(" ".join(words[1:-1]), float(words[-1]), ("Alt+s",)) + "\n")
    elif words[0] == "dialogs":
        out.write("dialogs %d\n" % len(windows(" ".join(words[1:]))))
    else:
        out.write(f"unknown {words[0]}\n")
keyboard.stop()
