"""A stand-in for the desktop portal's ScreenCast interface on a test's session bus, for a
compositor whose own portal backend cannot cast here (it needs a GPU's buffers). It answers as the
portal does: each request answers through the Response signal of the Request object the caller's
token names, Start hands out one stream (the node given, as if the user picked it in the desktop's
dialog) and OpenPipeWireRemote a connection to the test's PipeWire daemon. Every call and the
session's Close are written one a line to the log, for the test to read back.

Usage: cast_portal.py NODE WIDTH HEIGHT LOG
"""
import os
import socket
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
CAST = "org.freedesktop.portal.ScreenCast"
node, width, height, log_path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]


def note(text):
    with open(log_path, "a") as f:
        f.write(text + "\n")


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="")
    def Close(self):
        note("close")
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = {}

    def answer(self, sender, options, results):
        path = f"{PATH}/request/{sender[1:].replace('.', '_')}/{options['handle_token']}"
        request = Request(self.bus, path)

        def send():
            request.Response(dbus.UInt32(0), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        GLib.timeout_add(20, send)
        return dbus.ObjectPath(path)

    @dbus.service.method(CAST, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        session = f"{PATH}/session/{sender[1:].replace('.', '_')}/{options['session_handle_token']}"
        self.sessions[session] = Session(self.bus, session)
        note("create")
        return self.answer(sender, options, {"session_handle": session})

    @dbus.service.method(CAST, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, session, options, sender=None):
        note(f"select types={int(options.get('types', 0))} cursor={int(options.get('cursor_mode', 0))}")
        return self.answer(sender, options, {})

    @dbus.service.method(CAST, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        note("start")
        stream = dbus.Struct((dbus.UInt32(node), dbus.Dictionary(
            {"size": dbus.Struct((dbus.Int32(width), dbus.Int32(height)), signature="ii")}, signature="sv")))
        return self.answer(sender, options, {"streams": dbus.Array([stream], signature="(ua{sv})")})

    @dbus.service.method(CAST, in_signature="oa{sv}", out_signature="h")
    def OpenPipeWireRemote(self, session, options):
        note("remote")
        s = socket.socket(socket.AF_UNIX)
        s.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
        fd = dbus.types.UnixFd(s.fileno())
        s.close()
        return fd

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != CAST:
            raise dbus.exceptions.DBusException("org.freedesktop.DBus.Error.UnknownInterface", interface)
        values = {"version": dbus.UInt32(4), "AvailableSourceTypes": dbus.UInt32(3),
                  "AvailableCursorModes": dbus.UInt32(3)}
        if name not in values:
            raise dbus.exceptions.DBusException("org.freedesktop.DBus.Error.UnknownProperty", name)
        return values[name]


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus, do_not_queue=True)
    portal = Portal(bus)
    note("ready")
    GLib.MainLoop().run()
    del name, portal


if __name__ == "__main__":
    main()
