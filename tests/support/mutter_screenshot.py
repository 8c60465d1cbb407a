#!/usr/bin/python3
# A picture of a headless mutter's screen, as its screen-cast service gives it: one frame of a cast
# of the first monitor, read from PipeWire by GStreamer and written as a PNG file. Runs on the
# session bus of the compositor; PipeWire is found in the compositor's runtime folder.
# Usage: mutter_screenshot.py OUT.png [RUNTIME_DIR]
import os
import shutil
import subprocess
import sys
import tempfile
import time

from gi.repository import Gio, GLib

NAME = "org.gnome.Mutter.ScreenCast"
if len(sys.argv) not in (2, 3):
    sys.exit("usage: mutter_screenshot.py OUT.png [RUNTIME_DIR]")
bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def call(path, iface, method, args=None, signature=None):
    return bus.call_sync(NAME, path, iface, method, GLib.Variant(signature, args) if signature else None, None, 0,
                         -1, None).unpack()


session = call("/org/gnome/Mutter/ScreenCast", NAME, "CreateSession", ({},), "(a{sv})")[0]
stream = call(session, NAME + ".Session", "RecordMonitor", ("", {}), "(sa{sv})")[0]
loop = GLib.MainLoop()
node = []


def on_added(_conn, _sender, _path, _iface, _signal, params):
    node.append(params.unpack()[0])
    loop.quit()


bus.signal_subscribe(NAME, NAME + ".Stream", "PipeWireStreamAdded", stream, None, 0, on_added)
call(session, NAME + ".Session", "Start")
GLib.timeout_add_seconds(30, loop.quit)
loop.run()
try:
    if not node:
        sys.exit("mutter_screenshot: the compositor sent no stream")
    env = dict(os.environ)
    if len(sys.argv) == 3:
        env["XDG_RUNTIME_DIR"] = sys.argv[2]
    # A few frames are let go first: the cast's first frame may come before the screen is drawn.
    # But mutter sends a frame only when the screen changes, so on a still screen the later ones
    # never come: the newest frame within two seconds of the first is taken.
    frames = tempfile.mkdtemp()
    gst = subprocess.Popen(["gst-launch-1.0", "-q", "pipewiresrc", f"path={node[0]}", "num-buffers=4", "!",
                            "videoconvert", "!", "pngenc", "snapshot=false", "!", "multifilesink",
                            f"location={frames}/%03d.png"], env=env)
    try:
        deadline = time.monotonic() + 60
        while not os.listdir(frames) and gst.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        try:
            gst.wait(timeout=2)
            ended = gst.returncode == 0
        except subprocess.TimeoutExpired:
            ended = False
    finally:
        if gst.poll() is None:
            gst.terminate()
            gst.wait()
    taken = sorted(os.listdir(frames))
    # A frame being written when the reader was stopped is left out.
    if not ended and len(taken) > 1:
        taken = taken[:-1]
    if not taken:
        sys.exit("mutter_screenshot: the cast sent no frame")
    shutil.copyfile(os.path.join(frames, taken[-1]), sys.argv[1])
    shutil.rmtree(frames)
finally:
    call(session, NAME + ".Session", "Stop")
