"""End-to-end checks of what screen-recorder sees besides the picture: the pointer's images, windows
with a shape or an alpha channel when others are left out, the warnings it raises and speech that
starts after a silent microphone.

Run by recorder_e2e.sh, which provides DISPLAY, the sound server and a work folder."""
import base64
import os
import subprocess
import sys
import time

from recorder_e2e_support import (RECORDER, WORK, check, finish, Recording, start_window, screen_id)

SOUND_OFFSET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "sound_offset.py")


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True)


def rgb_at(video, at, points):
    """The RGB colours of a frame at the given pixels."""
    width = 800
    raw = subprocess.run(["ffmpeg", "-v", "error", "-ss", str(at), "-i", video, "-frames:v", "1", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True).stdout
    return [tuple(raw[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x, y in points]


def png_rgba(data, name):
    """The RGBA bytes and size of a PNG picture, read back by ffmpeg."""
    path = os.path.join(WORK, name)
    open(path, "wb").write(data)
    size = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", path],
                          capture_output=True, text=True).stdout.strip()
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgba", "-"],
                         capture_output=True).stdout
    w, h = (int(v) for v in size.split(",")) if "," in size else (0, 0)
    return raw, w, h


def record_for(seconds, *flags, out):
    r = Recording(out, *flags)
    r.wait_for("started")
    time.sleep(seconds)
    r.send("stop")
    r.wait_for("stopped")
    r.proc.wait(timeout=30)
    return r


display, _ = screen_id()

# The pointer's images: the screen's own pointer, the test window's pointer, then the screen's again.
xdo("mousemove", "700", "550")
pointed, _ = start_window(100, 100, 200, 150, "cursor", "Own pointer")
time.sleep(0.5)
out = os.path.join(WORK, "pointer.mp4")
r = Recording(out, "--display", str(display), "--no-mic")
r.wait_for("started")
# Each image is shown for many frames, so that a slow frame under load still sees it.
time.sleep(1.5)
xdo("mousemove", "150", "150")
time.sleep(1.5)
xdo("mousemove", "700", "550")
time.sleep(1.5)
r.send("stop")
r.wait_for("stopped")
r.proc.wait(timeout=30)
events = __import__("json").load(open(out + ".events.json"))
shapes, rows = events.get("pointers", []), events.get("pointer", [])
indexes = [int(row[1]) for row in rows]
check(len(shapes) == 2 and sorted(set(indexes)) == [0, 1], "each pointer image is written once (%d images, rows %s)"
      % (len(shapes), rows))
check(len(indexes) >= 3 and indexes[0] == indexes[-1] != indexes[1] and
      all(a[0] <= b[0] for a, b in zip(rows, rows[1:])), "the pointer rows follow the image shown, in time order")
own = [s for s in shapes if (s["width"], s["height"], s["hotX"], s["hotY"]) == (16, 16, 3, 5)]
check(len(own) == 1, "the window's pointer has its size and hot spot (%s)" %
      [(s["width"], s["height"], s["hotX"], s["hotY"]) for s in shapes])
if own:
    raw, w, h = png_rgba(base64.b64decode(own[0]["png"], validate=True), "pointer.png")
    top, bottom = raw[(2 * 16 + 2) * 4:(2 * 16 + 2) * 4 + 4], raw[(12 * 16 + 2) * 4:(12 * 16 + 2) * 4 + 4]
    check((w, h) == (16, 16) and top[0] > 200 and top[2] < 50 and top[3] == 255 and bottom[2] > 200 and
          bottom[0] < 50 and bottom[3] == 255, "its PNG is the pointer's picture (%s, %s)" % (list(top), list(bottom)))
for i, s in enumerate(shapes):
    _, w, h = png_rgba(base64.b64decode(s["png"], validate=True), "pointer-%d.png" % i)
    check(w == s["width"] and h == s["height"] and h >= 2, "pointer image %d reads back at %dx%d" % (i, w, h))
pointed.kill()

# Windows left out of the picture: a round (shaped) window and one with transparent corners show the
# blue window below them at their corners, not black.
blue, _ = start_window(0, 0, 800, 600, "blue", "Blue backdrop")
time.sleep(0.3)
round_win, _ = start_window(100, 150, 200, 200, "round", "Round")
argb_win, _ = start_window(400, 150, 200, 200, "argb", "See-through corners")
red, red_id = start_window(650, 450, 100, 100, "red", "Left out")
time.sleep(0.7)
out = os.path.join(WORK, "shaped.mp4")
record_for(1.5, "--display", str(display), "--no-mic", "--exclude-windows", str(red_id), out=out)
corners = {"round window's corner": (110, 160), "round window's far corner": (290, 340),
           "see-through corner": (410, 160), "see-through far corner": (590, 340), "left-out window": (700, 500)}
middles = {"round window's middle": (200, 250), "see-through window's middle": (500, 250)}
colours = rgb_at(out, 0.7, list(corners.values()) + list(middles.values()))
for name, (r_, g, b) in zip(list(corners) + list(middles), colours):
    if name in corners:
        check(b > 180 and r_ < 70 and g < 70, "the %s shows the blue below (%s)" % (name, (r_, g, b)))
    else:
        check(g > 180 and r_ < 70 and b < 70, "the %s is the window's green (%s)" % (name, (r_, g, b)))
for proc in (red, argb_win, round_win, blue):
    proc.kill()

# A microphone that sends only silence (the null sink's monitor with nothing playing) raises
# "mic-silent", and sound ends it; the sine source never raises it.
out = os.path.join(WORK, "silent.mp4")
r = Recording(out, "--display", str(display), "--armed", "--mic-device", "speakers.monitor")
r.wait_for("ready")
r.send("go")
r.wait_for("started")
on = r.wait_for("alert", timeout=30, kind="mic-silent")
check(on["on"] is True, "a silent microphone raises mic-silent")
tone = os.path.join(WORK, "tone.wav")
subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=1000:duration=20", "-ar", "48000",
                "-ac", "2", "-y", tone], check=True)
player = subprocess.Popen(["paplay", tone])
off = r.wait_for("alert", timeout=30, kind="mic-silent")
check(off["on"] is False, "sound from the microphone ends mic-silent")
r.send("stop")
r.wait_for("stopped")
player.kill()
player.wait()

# Speech after silence: the microphone (the null sink's monitor) sends nothing until speech plays
# into it three seconds into the take. The take holds the whole clip where it was played, its first
# half second too: pieces placed by the sound server's latency figure, which is far off when an idle
# source wakes, once left holes of silence in the first words.
speech, clip = os.path.join(WORK, "speech.wav"), os.path.join(WORK, "clip.wav")
subprocess.run(["espeak-ng", "-w", speech, "best country every cut take town"], check=True)
subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", speech, "-ar", "16000", "-ac", "1", clip], check=True)
out = os.path.join(WORK, "after-silence.mp4")
r = Recording(out, "--display", str(display), "--armed", "--mic-device", "speakers.monitor")
r.wait_for("ready")
r.send("go")
r.wait_for("started")
started = time.time()
time.sleep(3)
played = time.time()
subprocess.run(["paplay", "--device=speakers", speech], check=True)
time.sleep(1.5)
r.send("stop")
r.wait_for("stopped")
track = os.path.join(WORK, "after-silence.wav")
subprocess.run([RECORDER, "audio", "--in", out, "--out", track], capture_output=True, stdin=subprocess.DEVNULL)
figures = subprocess.run([sys.executable, SOUND_OFFSET, track, clip, "%.3f" % (played - started)],
                         capture_output=True, text=True)
check(figures.returncode == 0, "speech after silence is whole in the take: " + (figures.stdout + figures.stderr).strip())

out = os.path.join(WORK, "sine.mp4")
r = Recording(out, "--display", str(display), "--armed")
r.wait_for("ready")
r.send("go")
r.wait_for("started")
time.sleep(4)
r.send("stop")
r.wait_for("stopped")
check(not [e for e in r.seen if e.get("event") == "alert"], "a microphone with sound raises no alert (%s)" %
      [e for e in r.seen if e.get("event") == "alert"])

# A nearly full disk: the recording goes to a file system of its own that shrinks and grows again
# (a tmpfs in private user and mount namespaces, resized from outside).
if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
    print("skip the low-disk checks: this system allows no private mount namespace")
else:
    disk = os.path.join(WORK, "disk")
    os.makedirs(disk)
    r = Recording(None, command=["unshare", "-rm", "sh", "-c",
                                 'mount -t tmpfs -o size=4g tmpfs "$0" && exec "$1" record --out "$0/low.mp4" '
                                 '--display "$2" --no-mic', disk, RECORDER, str(display)])
    r.wait_for("started")

    def resize(size):
        subprocess.run(["nsenter", "-t", str(r.proc.pid), "-U", "-m", "--preserve-credentials", "mount", "-o",
                        "remount,size=" + size, disk], check=True)

    time.sleep(2.5)
    r.drain()
    check(not [e for e in r.seen if e.get("event") == "alert"], "a disk with room raises no alert")
    resize("64m")
    on = r.wait_for("alert", timeout=30, kind="low-disk")
    check(on["on"] is True, "a nearly full disk raises low-disk")
    resize("4g")
    off = r.wait_for("alert", timeout=30, kind="low-disk")
    check(off["on"] is False, "room on the disk again ends low-disk")
    r.send("stop")
    stopped = r.wait_for("stopped")
    check(stopped["bytes"] > 0, "the recording is still written")
    r.proc.wait(timeout=30)

finish()
