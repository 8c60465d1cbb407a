#!/usr/bin/env python3
"""The screen-recorder program recording a moving picture for SECONDS at 1280x800 and 1920x1080,
once from a PipeWire stream as a Wayland desktop's screen cast hands it out (a test picture
published on a private PipeWire daemon) and once from an X display (x11grab of a private Xvfb with
a window sweeping a bar across it). For each it prints the frames a second kept (written and not
dropped), the frames dropped, and the processor time the recorder took (user + system) as a share
of one core. Printed, never asserted.

Usage: stream_bench.py SCREEN_RECORDER PATTERN_WINDOW [SECONDS]
  (PATTERN_WINDOW is tests/recorder's recorder_pattern_window; the script runs itself on a session
  bus of its own, which the PipeWire session manager wants.)
"""
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SIZES = [(1280, 800), (1920, 1080)]
FPS = 30


def wait_for(test, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = test()
        if value:
            return value
        time.sleep(0.1)
    sys.exit(f"stream_bench: {what}")


def record(argv, seconds, pass_fds=(), env=None):
    """Runs one recording; (frames in the file, frames dropped, processor seconds, wall seconds)."""
    out = argv[argv.index("--out") + 1]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, pass_fds=pass_fds, env=env)
    for fd in pass_fds:
        os.close(fd)
    time.sleep(1)
    p.stdin.write("go\n")
    p.stdin.flush()
    time.sleep(seconds)
    p.stdin.write("stop\n")
    p.stdin.flush()
    stdout, stderr = p.communicate(timeout=120)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if '"stopped"' not in stdout:
        sys.exit(f"stream_bench: the recording failed: {stdout} {stderr}")
    dropped = sum(int(n) for n in re.findall(r"Dropped (\d+) frames", stderr))
    probe = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
         "stream=nb_read_frames:format=duration", "-of", "json", out], capture_output=True, text=True).stdout)
    frames = int(probe["streams"][0]["nb_read_frames"])
    duration = float(probe["format"]["duration"])
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    os.remove(out)
    return frames, dropped, cpu, duration


def report(source, size, result, seconds):
    frames, dropped, cpu, duration = result
    kept = (frames - dropped) / duration if duration else 0
    # The processor time covers the whole run: a second of set-up before "go", the join after.
    print(f"{source:9} {size[0]}x{size[1]}: {kept:5.1f} of {FPS} frames a second kept, {dropped:4d} dropped, "
          f"{100 * cpu / (seconds + 1):5.1f}% of a core ({cpu:.1f} s over {duration:.1f} s of video)", flush=True)


def pipewire_runs(recorder, work, seconds):
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    daemons = [subprocess.Popen(["pipewire"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    sock = os.path.join(env["XDG_RUNTIME_DIR"], "pipewire-0")
    wait_for(lambda: os.path.exists(sock), 10, "PipeWire did not start")
    daemons.append(subprocess.Popen(["wireplumber"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    try:
        for w, h in SIZES:
            name = f"bench-screen-{w}x{h}"
            source = subprocess.Popen(
                ["gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=ball", "!",
                 f"video/x-raw,format=BGRx,width={w},height={h},framerate=60/1", "!", "pipewiresink",
                 "mode=provide", f"stream-properties=props,media.class=Video/Source,node.name={name}"],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            def node():
                listed = subprocess.run(["pw-dump"], env=env, capture_output=True, text=True).stdout
                for o in json.loads(listed or "[]"):
                    if o.get("type") == "PipeWire:Interface:Node" and o["info"]["props"].get("node.name") == name:
                        return o["id"]
                return None
            number = wait_for(node, 10, "the test picture did not appear")
            s = socket.socket(socket.AF_UNIX)
            s.connect(sock)
            fd = os.dup(s.fileno())
            s.close()
            os.dup2(fd, 3)
            os.close(fd)
            try:
                result = record([recorder, "record", "--out", os.path.join(work, f"pw-{w}.mp4"), "--no-mic",
                                 "--armed", "--pipewire-fd", "3", "--pipewire-node", str(number)],
                                seconds, pass_fds=(3,), env=env)
            finally:
                source.terminate()
                source.wait()
            report("PipeWire", (w, h), result, seconds)
    finally:
        for d in reversed(daemons):
            d.terminate()
            d.wait()


def x11_runs(recorder, pattern, work, seconds):
    for w, h in SIZES:
        number = 90 + SIZES.index((w, h))
        while os.path.exists(f"/tmp/.X{number}-lock"):
            number += 10
        display = f":{number}"
        xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", f"{w}x{h}x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, DISPLAY=display)
        env.pop("WAYLAND_DISPLAY", None)
        try:
            wait_for(lambda: subprocess.run(["xdpyinfo"], env=env, capture_output=True).returncode == 0, 10,
                     "Xvfb did not start")
            window = subprocess.Popen([pattern, "0", "0", str(w), str(h), "pattern", "bench"], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            window.stdout.readline()
            listed = json.loads(subprocess.run([recorder, "windows"], env=env, capture_output=True, text=True).stdout)
            screen = listed["displays"][0]["id"]
            try:
                result = record([recorder, "record", "--out", os.path.join(work, f"x-{w}.mp4"), "--no-mic",
                                 "--armed", "--display", str(screen)], seconds, env=env)
            finally:
                window.terminate()
                window.wait()
            report("X11", (w, h), result, seconds)
        finally:
            xvfb.terminate()
            xvfb.wait()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    if os.environ.get("STREAM_BENCH_INSIDE") != "1":
        env = dict(os.environ, STREAM_BENCH_INSIDE="1")
        sys.exit(subprocess.run(["dbus-run-session", "--", sys.executable] + sys.argv, env=env).returncode)
    recorder, pattern = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    work = tempfile.mkdtemp(prefix="pravik-stream-bench-")
    try:
        print(f"{seconds:.0f} s of a moving picture recorded at {FPS} frames a second, "
              f"{os.cpu_count()} processors", flush=True)
        pipewire_runs(recorder, work, seconds)
        x11_runs(recorder, pattern, work, seconds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
