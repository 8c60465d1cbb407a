"""End-to-end checks of screen-recorder under a virtual display and a private sound server.

Run by recorder_e2e.sh, which provides DISPLAY, the sound server and a work folder."""
import json
import math
import os
import signal
import struct
import subprocess
import sys
import time
import wave

from recorder_e2e_support import (RECORDER, PATTERN, WORK, check, finish, probe, run_json, Recording,
                                  start_window, screen_id, frame_pixels)


def wav_level(path, start=0.3):
    with wave.open(path) as w:
        rate = w.getframerate()
        data = w.readframes(w.getnframes())
    samples = struct.unpack("<%dh" % (len(data) // 2), data)[int(start * rate):]
    if not samples:
        return 0.0
    return math.sqrt(sum(s * s for s in samples) / len(samples))


pattern, pattern_id = start_window(40, 40, 320, 240, "pattern", "Moving pattern")
time.sleep(0.5)
display, listing = screen_id()

# What can be recorded.
devices = json.loads(run_json("devices").stdout)
check([m["id"] for m in devices["microphones"]] == ["desk_mic"] and devices["microphones"][0]["usual"],
      "devices lists the sound server's microphone as the usual one, and no monitor")
check(devices["cameras"] == [] or all("id" in c for c in devices["cameras"]), "devices lists cameras")
titles = {w["title"]: w for w in listing["windows"]}
check("Moving pattern" in titles and titles["Moving pattern"]["id"] == pattern_id,
      "windows lists the test window under its X11 number")
check(listing["displays"][0]["width"] == 800 and listing["displays"][0]["height"] == 600,
      "windows lists the screen in points")

# A three-second take, armed first.
out = os.path.join(WORK, "take.mp4")
r = Recording(out, "--display", str(display), "--armed", "--no-mic")
r.wait_for("ready")
r.send("go")
r.wait_for("started")
time.sleep(3)
r.send("stop")
stopped = r.wait_for("stopped")
r.proc.wait(timeout=30)
info = probe(out)
video = [s for s in info["streams"] if s["codec_type"] == "video"][0]
duration = float(info["format"]["duration"])
frames = int(video["nb_read_frames"])
check(stopped["path"] == out and stopped["bytes"] == os.path.getsize(out), "the stopped line names the file and its size")
check(abs(stopped["seconds"] - duration) < 0.1, "the stopped line's seconds fit the file (%.3f, %.3f)" % (stopped["seconds"], duration))
check(video["codec_name"] == "h264" and video["avg_frame_rate"] == "30/1", "H.264 at 30 frames a second")
check(2.85 <= duration <= 3.3 and abs(frames - round(duration * 30)) <= 2, "about 90 frames over 3 s (%d, %.2f s)" % (frames, duration))
check(not os.path.exists(out + ".parts"), "the pieces are gone after a stop")
events = json.load(open(out + ".events.json"))
check(events["width"] == 800 and events["height"] == 600 and abs(events["duration"] - duration) < 0.1,
      "the events file gives the video's size and length")
first, last = frame_pixels(out, 0.5, 80), frame_pixels(out, 2.5, 80)
check(len(first) > 0 and first != last, "the pattern moves from frame to frame")

# A pause takes its time out of the recording; 60 frames a second at half size.
out = os.path.join(WORK, "paused.mp4")
r = Recording(out, "--display", str(display), "--armed", "--no-mic", "--fps", "60", "--half-size")
r.wait_for("ready")
r.send("go")
r.wait_for("started")
time.sleep(1)
r.send("pause")
r.wait_for("paused")
takes = r.wait_for("takes")
time.sleep(1)
r.send("resume")
r.wait_for("resumed")
time.sleep(1)
r.send("stop")
stopped = r.wait_for("stopped")
info = probe(out)
video = [s for s in info["streams"] if s["codec_type"] == "video"][0]
duration = float(info["format"]["duration"])
check(takes["count"] == 1 and abs(takes["kept"] - 1) < 0.2, "a pause reports one take of about a second")
check(1.8 <= duration <= 2.3, "a 1 s pause takes 1 s off (%.2f s)" % duration)
check(video["avg_frame_rate"] == "60/1" and video["width"] == 400 and video["height"] == 300,
      "60 frames a second at half size")

# Presses and shortcut keys go into the events file; clicks in a quiet window and plain typing do not.
out = os.path.join(WORK, "keys.mp4")
r = Recording(out, "--display", str(display), "--no-mic", "--keys", "--quiet-windows", str(pattern_id))
r.wait_for("started")
time.sleep(0.5)
xdo = lambda *a: subprocess.run(["xdotool", *a], check=True)
xdo("mousemove", "600", "500")
time.sleep(0.2)
xdo("click", "1")
xdo("key", "ctrl+s")
xdo("type", "abc")
xdo("mousemove", "100", "100")
time.sleep(0.2)
xdo("click", "1")
time.sleep(0.5)
r.send("stop")
r.wait_for("stopped")
events = json.load(open(out + ".events.json"))
check(len(events["clicks"]) == 1 and len(events["releases"]) == 1 and events["clicks"][0][1:] == [600, 500],
      "a press and its release are noted where they happened (%s)" % events["clicks"])
check([k["label"] for k in events["keys"]] == ["Ctrl+S"], "only the shortcut is noted (%s)" % events["keys"])
check(len(events["cursor"]) >= 2, "the pointer's moves are noted")

# The Studio way: a pointer-free copy and the camera's own film beside the recording.
subprocess.run(["xdotool", "mousemove", "700", "550"], check=True)
out = os.path.join(WORK, "studio.mp4")
r = Recording(out, "--display", str(display), "--no-mic", "--clean", "--camera", "--camera-device",
              "lavfi:testsrc2=size=320x240:rate=30")
r.wait_for("started")
time.sleep(2)
r.send("stop")
r.wait_for("stopped")
media = out + ".media"
clean, camera = os.path.join(media, "clean.mp4"), os.path.join(media, "camera.mp4")
check(os.path.exists(clean) and abs(float(probe(clean)["format"]["duration"]) - float(probe(out)["format"]["duration"])) < 0.15,
      "the pointer-free copy is as long as the recording")
cam = [s for s in probe(camera)["streams"] if s["codec_type"] == "video"] if os.path.exists(camera) else []
check(cam and cam[0]["width"] == 320 and os.path.exists(os.path.join(media, "camera-filmed.txt")),
      "the camera's film is beside it, marked as filmed")
def around_pointer(video):
    return subprocess.run(["ffmpeg", "-v", "error", "-ss", "1", "-i", video, "-frames:v", "1", "-vf", "crop=40:40:690:540",
                           "-f", "rawvideo", "-pix_fmt", "gray", "-"], capture_output=True).stdout
check(max(around_pointer(out) or b"\0") > 100 and max(around_pointer(clean) or b"\255") < 40,
      "the pointer is in the recording and not in its clean copy")

# Dropping the last take while paused.
out = os.path.join(WORK, "dropped.mp4")
r = Recording(out, "--display", str(display), "--no-mic")
r.wait_for("ready")
r.wait_for("started")
time.sleep(1)
r.send("pause")
r.wait_for("takes")
r.send("resume")
r.wait_for("resumed")
time.sleep(1.5)
r.send("pause")
two = r.wait_for("takes")
r.send("drop-take")
one = r.wait_for("takes")
r.send("stop")
r.wait_for("stopped")
duration = float(probe(out)["format"]["duration"])
check(two["count"] == 2 and one["count"] == 1 and 0.8 <= duration <= 1.3,
      "drop-take throws the last take away (%.2f s left)" % duration)

# Discard leaves nothing behind.
out = os.path.join(WORK, "discarded.mp4")
r = Recording(out, "--display", str(display), "--no-mic")
r.wait_for("started")
time.sleep(0.5)
r.send("discard")
r.wait_for("discarded")
r.proc.wait(timeout=30)
check(not os.path.exists(out) and not os.path.exists(out + ".parts"), "discard leaves no file and no pieces")

# A window left out of the picture: the red one is in no frame, the pattern still moves.
red, red_id = start_window(420, 120, 200, 150, "red", "Secret red")
time.sleep(0.5)
out = os.path.join(WORK, "excluded.mp4")
r = Recording(out, "--display", str(display), "--no-mic", "--exclude-windows", str(red_id))
r.wait_for("started")
time.sleep(2)
r.send("stop")
r.wait_for("stopped")
def red_pixels(pixels):
    return sum(1 for i in range(0, len(pixels) - 2, 3) if pixels[i] > 200 and pixels[i + 1] < 60 and pixels[i + 2] < 60)
reds = [red_pixels(frame_pixels(out, t, 160)) for t in (0.1, 0.9, 1.7)]
check(all(n == 0 for n in reds), "an excluded window painted red is in no frame (%s)" % reds)
check(frame_pixels(out, 0.3, 160) != frame_pixels(out, 1.5, 160), "the other windows still move when one is left out")
plain = os.path.join(WORK, "with-red.mp4")
r = Recording(plain, "--display", str(display), "--no-mic")
r.wait_for("started")
time.sleep(1)
r.send("stop")
r.wait_for("stopped")
check(red_pixels(frame_pixels(plain, 0.5, 160)) > 100, "without --exclude-windows the red window is recorded")
red.kill()

# Sound: the microphone (a 440 Hz sine source) and a tone played into the null sink.
tone = os.path.join(WORK, "tone.wav")
subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=1000:duration=6", "-ar", "48000",
                "-ac", "2", "-y", tone], check=True)
out = os.path.join(WORK, "sound.mp4")
player = subprocess.Popen(["paplay", tone])
time.sleep(0.3)
r = Recording(out, "--display", str(display), "--no-mic", "--system-sound")
r.wait_for("started")
time.sleep(2.5)
r.send("stop")
r.wait_for("stopped")
player.wait(timeout=30)
audio = [s for s in probe(out)["streams"] if s["codec_type"] == "audio"]
check(len(audio) == 1 and audio[0]["codec_name"] == "aac", "system sound is one AAC track")
wav = os.path.join(WORK, "sound.wav")
answer = json.loads(run_json("audio", "--in", out, "--out", wav).stdout.strip().splitlines()[-1])
level = wav_level(wav) if answer.get("event") == "done" else 0
check(level > 1000, "a tone played into the sink is in the audio (level %d)" % level)
# A chosen microphone: the null sink's monitor with the tone playing into it (the sine source
# answers with seconds of delay, no real microphone does).
player = subprocess.Popen(["paplay", tone])
out = os.path.join(WORK, "mic.mp4")
r = Recording(out, "--display", str(display), "--armed", "--mic-device", "speakers.monitor")
r.wait_for("ready")
time.sleep(2)
r.send("go")
r.wait_for("started")
time.sleep(2)
r.send("stop")
r.wait_for("stopped")
answer = json.loads(run_json("audio", "--in", out, "--out", wav).stdout.strip().splitlines()[-1])
level = wav_level(wav, 0.3) if answer.get("event") == "done" else 0
player.wait(timeout=30)
check(level > 1000, "the chosen microphone is in the audio (level %d, %s)" % (level, answer))
with wave.open(wav) as w:
    check(w.getframerate() == 16000 and w.getnchannels() == 1, "audio writes 16 kHz mono for speech")

# Frames.
folder = os.path.join(WORK, "frames")
os.makedirs(folder)
done = run_json("frames", "--video", out, "--frame", "1", "--width", "200", "--out", folder)
pngs = [n for n in os.listdir(folder) if n.startswith("frame") and n.endswith(".png")]
check(done.returncode == 0 and len(pngs) == 1, "frames writes one PNG picture")
size = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                       os.path.join(folder, pngs[0])], capture_output=True, text=True).stdout.strip()
check(size == "200,150", "the picture has the width asked for (%s)" % size)
at = run_json("frames", "--video", out, "--at", "0:01.0")
more = os.path.join(WORK, "mic.agent", "more")
check(at.returncode == 0 and os.path.isdir(more) and len(os.listdir(more)) == 1,
      "frames --at puts the picture in the guide folder's more folder")
check(run_json("frames", "--video", out, "--frame", "100000", "--out", folder).returncode != 0,
      "a frame beyond the end is an error")

# A recorder killed mid-take loses at most its last piece; recover joins the rest.
out = os.path.join(WORK, "killed.mp4")
r = Recording(out, "--display", str(display), "--no-mic", "--system-sound")
r.wait_for("started")
time.sleep(3.5)
r.proc.send_signal(signal.SIGKILL)
r.proc.wait()
check(os.path.isdir(out + ".parts") and not os.path.exists(out), "a killed recorder leaves its pieces")
answer = run_json("recover", "--out", out)
kept = json.loads(answer.stdout.strip().splitlines()[-1])
check(kept.get("event") == "kept" and kept["finished"] is False and kept["path"] == out, "recover keeps the pieces")
info = probe(out)
duration = float(info["format"].get("duration", 0))
check(2.2 <= duration <= 3.7 and abs(kept["seconds"] - duration) < 0.1,
      "the recovered file plays and loses at most about a second (%.2f s)" % duration)
check(not os.path.exists(out + ".parts") and os.path.exists(out + ".events.json"),
      "recover removes the pieces and writes the events file")
again = json.loads(run_json("recover", "--out", out).stdout.strip().splitlines()[-1])
check(again.get("event") == "kept" and again["finished"] is True, "a finished recording is kept as it is")
nothing = json.loads(run_json("recover", "--out", os.path.join(WORK, "none.mp4")).stdout.strip().splitlines()[-1])
check(nothing == {"event": "failed", "message": "No pieces found"}, "nothing to recover says so")

# Errors come as error lines.
bad = json.loads(run_json("record", "--out", os.path.join(WORK, "x.mp4"), "--display", "999").stdout.strip())
check(bad["event"] == "error" and "999" in bad["message"], "an unknown screen is an error line")
guide = [json.loads(line) for line in run_json("guide", "--video", out).stdout.splitlines() if line.strip()]
check(bool(guide) and guide[-1].get("event") == "done" and
      all(g.get("event") in ("working", "more", "done") for g in guide),
      "guide writes the agent guide and says so (%s)" % (guide[-1] if guide else "nothing"))

pattern.kill()
finish()
