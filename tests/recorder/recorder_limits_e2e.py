"""The recorder against what another program could feed or plant, and against a full disk: a hostile
command line, takes that are not files, a take too large to hold in memory, and a join that finds no
room. Run by recorder_e2e.sh, which provides DISPLAY, the sound server and a work folder."""
import atexit
import json
import os
import shutil
import subprocess
import time

from recorder_e2e_support import (RECORDER, PATTERN, WORK, check, finish, probe, Recording, start_window,
                                  screen_id)


def reap(proc):
    """Waits for a child and gives its peak resident size in MiB; Popen is told it has ended."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_maxrss / 1024


def recover(out, limit=60):
    """Runs `recover`: (its last line as JSON or None, ended within the limit)."""
    proc = subprocess.Popen([RECORDER, "recover", "--out", out], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        text, _ = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return None, False
    lines = text.strip().splitlines()
    return (json.loads(lines[-1]) if lines else None), True


def recover_measured(out):
    """`recover` with its peak resident size in MiB."""
    proc = subprocess.Popen([RECORDER, "recover", "--out", out], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    text = proc.stdout.read()
    peak = reap(proc)
    lines = text.strip().splitlines()
    return (json.loads(lines[-1]) if lines else None), peak


def killed_take(out, display, seconds=2.5):
    """A recording whose recorder was killed mid-take: its parts folder with one take."""
    r = Recording(out, "--display", str(display), "--no-mic")
    r.wait_for("started")
    time.sleep(seconds)
    r.proc.kill()
    r.proc.wait()


pattern, _ = start_window(40, 40, 320, 240, "pattern", "Moving pattern")
time.sleep(0.5)
display, _ = screen_id()
log = os.path.join(WORK, "recorder.log")

# A mark nested 50,000 deep is passed over: the recorder copies and writes marks by recursion, and
# the events are written out every second while it records.
out = os.path.join(WORK, "deep.mp4")
r = Recording(out, "--display", str(display), "--no-mic")
r.wait_for("started")
try:
    r.send('mark {"id":1,"kind":"marker","x1":10,"y1":10,"x2":40,"y2":40,"drawn":0.2}')
    r.send("mark " + '{"a":' * 50000 + "1" + "}" * 50000)
    time.sleep(1.5)
    alive = r.proc.poll() is None
except BrokenPipeError:
    alive = False
check(alive, "the recorder is still running after the deep mark")
if alive:
    r.send("stop")
    stopped = r.wait_for("stopped", timeout=60)
    r.proc.wait(timeout=30)
    check(r.proc.returncode == 0 and os.path.getsize(out) == stopped["bytes"], "the recording is written")
    marks = json.load(open(out + ".events.json"))["marks"]
    check(len(marks) == 1 and marks[0]["id"] == 1, "only the well-formed mark is in the events (%d)" % len(marks))
else:
    r.proc.kill()
    r.proc.wait()

# A line of 400 MB is passed over as it arrives: the log gets its head, not the line, and the
# recorder never holds it.
out = os.path.join(WORK, "long.mp4")
r = Recording(out, "--display", str(display), "--no-mic")
r.wait_for("started")
log_before = os.path.getsize(log)
chunk = "x" * (4 << 20)
r.proc.stdin.write("mark ")
for _ in range(100):
    r.proc.stdin.write(chunk)
r.proc.stdin.write("\n")
r.proc.stdin.flush()
r.send("stop")
r.wait_for("stopped", timeout=60)
peak = reap(r.proc)
grown = os.path.getsize(log) - log_before
check(grown < 64 * 1024, "the log holds the line's head only (%d bytes more)" % grown)
check("was passed over" in open(log).read(), "the long line is named in the log")
check(peak < 300, "the recorder never held the 400 MB line (peak %.0f MiB)" % peak)

# Takes that are not files: a FIFO would hold `recover` for ever and a link could point anywhere;
# neither is read, and a FIFO in the events file's place is not read either.
out = os.path.join(WORK, "planted.mp4")
parts = out + ".parts"
killed_take(out, display)
if os.path.exists(os.path.join(parts, "events.json")):
    os.remove(os.path.join(parts, "events.json"))
os.mkfifo(os.path.join(parts, "events.json"))
os.mkfifo(os.path.join(parts, "take-0002.mp4"))
os.symlink(os.path.join(parts, "take-0001.mp4"), os.path.join(parts, "take-0003.mp4"))
answer, ended = recover(out, limit=30)
check(ended, "recover ends with FIFOs among the pieces")
check(bool(answer) and answer.get("event") == "kept", "the real take is kept (%s)" % answer)
if answer and answer.get("event") == "kept":
    duration = float(probe(out)["format"].get("duration", 0))
    check(duration < 3.5, "the linked take is not joined a second time (%.2f s)" % duration)
only_fifo = os.path.join(WORK, "fifo-only.mp4")
os.makedirs(only_fifo + ".parts")
os.mkfifo(os.path.join(only_fifo + ".parts", "take-0001.mp4"))
answer, ended = recover(only_fifo, limit=30)
check(ended and answer == {"event": "failed", "message": "No pieces found"},
      "a FIFO as the only take is no piece (%s)" % answer)

# A take far larger than the memory `recover` uses: the join streams it packet by packet.
out = os.path.join(WORK, "large.mp4")
parts = out + ".parts"
os.makedirs(parts)
take = os.path.join(parts, "take-0001.mp4")
made = subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=gray:s=1280x720:r=30:d=10",
                       "-vf", "noise=alls=100:allf=t", "-c:v", "mjpeg", "-q:v", "2", "-movflags",
                       "frag_keyframe+empty_moov", take], capture_output=True, text=True)
check(made.returncode == 0, "a large take is made (%s)" % made.stderr[-300:])
take_mib = os.path.getsize(take) / (1 << 20)
answer, peak = recover_measured(out)
check(bool(answer) and answer.get("event") == "kept", "the large take is joined (%s)" % answer)
check(take_mib > 200 and peak < take_mib / 2,
      "the join holds a small part of the take (peak %.0f MiB for a take of %.0f MiB)" % (peak, take_mib))
if os.path.exists(out):
    os.remove(out)

# A full disk when the takes are joined: the takes stay for a later `recover`, no partial recording is
# left, and the error says so. The disk is a small tmpfs of its own.
small = os.path.join(WORK, "small")
os.makedirs(small)
mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs", small], capture_output=True,
                         text=True)
if mounted.returncode != 0:
    if os.environ.get("CI") == "true":
        check(False, "a tmpfs can be mounted for the full-disk checks (%s)" % mounted.stderr.strip())
    else:
        print("skip the full-disk checks: no tmpfs can be mounted here (%s)" % mounted.stderr.strip())
else:
    atexit.register(lambda: subprocess.run(["umount", "-l", small]))
    out = os.path.join(small, "full.mp4")
    r = Recording(out, "--display", str(display), "--no-mic")
    r.wait_for("started")
    time.sleep(2.5)
    r.send("pause")
    r.wait_for("paused")
    filler = os.path.join(small, "filler")
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(b"\0" * (1 << 20))
                f.flush()
        except OSError:
            pass
    r.send("stop")
    error = None
    deadline = time.time() + 60
    while error is None and time.time() < deadline:
        try:
            r.wait_for("stopped", timeout=max(1, deadline - time.time()))
            break
        except AssertionError as e:
            error = str(e)
    r.proc.wait(timeout=30)
    check(error is not None and "No space left" in error and "takes are kept" in error,
          "a join without room is an error that says the takes are kept (%s)" % error)
    left = sorted(os.listdir(small))
    check(not os.path.exists(out) and not [n for n in left if n.endswith(".part")],
          "no recording and no partial file are left (%s)" % left)
    check(os.path.isfile(os.path.join(out + ".parts", "take-0001.mp4")), "the take is still there")
    pictures = os.path.join(small, "frames")
    drawn = subprocess.run([RECORDER, "frames", "--video", os.path.join(WORK, "long.mp4"), "--frame", "1",
                            "--out", pictures], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    left = [n for n in (os.listdir(pictures) if os.path.isdir(pictures) else [])]
    check(drawn.returncode != 0 and "No space left" in drawn.stdout and not left,
          "a picture without room is an error and leaves no file (%s, %s)" % (drawn.stdout.strip()[-200:], left))
    os.remove(filler)
    answer, ended = recover(out)
    check(ended and bool(answer) and answer.get("event") == "kept" and os.path.getsize(out) > 0,
          "with room again, recover joins the kept take (%s)" % answer)
    shutil.rmtree(out + ".parts", ignore_errors=True)

pattern.kill()
finish()
