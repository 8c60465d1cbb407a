"""What the recorder's end-to-end scripts share: the program under test, checks, recordings driven
over their standard streams, test windows and frame pixels.

The scripts are run as SCRIPT SCREEN_RECORDER PATTERN_WINDOW WORK by recorder_e2e.sh."""
import json
import os
import queue
import subprocess
import sys
import threading
import time

RECORDER, PATTERN, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def finish():
    """Ends the script: non-zero when a check failed, with the end of the recorder's log."""
    if failures:
        print("%d check(s) failed" % len(failures))
        log = os.path.join(WORK, "recorder.log")
        if os.path.exists(log):
            print(open(log).read()[-3000:])
        sys.exit(1)


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                          "-count_frames", path], capture_output=True, text=True)
    return json.loads(out.stdout or "{}")


def run_json(*args):
    out = subprocess.run([RECORDER, *args], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    return out


class Recording:
    """A `record` run: commands go to its standard input; a thread reads its events, all of which are
    kept in `seen` in order."""

    def __init__(self, out, *flags, command=None):
        self.out = out
        self.seen = []
        self._lines = queue.Queue()
        argv = command or [RECORDER, "record", "--out", out, *flags]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(WORK, "recorder.log"), "a"), text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(json.loads(line))
        self._lines.put(None)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def drain(self):
        """Moves the events read so far into `seen` without waiting."""
        while True:
            try:
                event = self._lines.get_nowait()
            except queue.Empty:
                return
            if event is None:
                self._lines.put(None)
                return
            self.seen.append(event)

    def wait_for(self, name, timeout=30, **fields):
        """The next event of that name (and those field values); events before it are passed over."""
        deadline = time.time() + timeout
        while True:
            try:
                event = self._lines.get(timeout=max(0.0, deadline - time.time()))
            except queue.Empty:
                break
            if event is None:
                break
            self.seen.append(event)
            if event.get("event") == name and all(event.get(k) == v for k, v in fields.items()):
                return event
            if event.get("event") == "error":
                raise AssertionError("recorder error: " + str(event))
        raise AssertionError("no '%s' event %s (saw %s)" % (name, fields, self.seen[-5:]))


def start_window(x, y, w, h, kind, title):
    proc = subprocess.Popen([PATTERN, str(x), str(y), str(w), str(h), kind, title], stdout=subprocess.PIPE, text=True)
    number = int(proc.stdout.readline())
    return proc, number


def screen_id():
    listing = json.loads(run_json("windows").stdout)
    return listing["displays"][0]["id"], listing


def frame_pixels(video, at, width):
    """RGB bytes of the frame at `at` seconds, scaled to `width` pixels across."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-ss", str(at), "-i", video, "-frames:v", "1", "-vf",
                          "scale=%d:-2" % width, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True).stdout
    return raw
