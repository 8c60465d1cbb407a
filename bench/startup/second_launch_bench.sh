#!/usr/bin/env bash
# Times a dictation started by a second launch (`pravik --toggle-transcription`) through the real
# program under a virtual display with openbox and a private sound server whose null sink's monitor
# is the microphone: the second launch's own time, from its start to its end (it ends once the
# running copy took the command line), and the program's "Capture began … after the press" figure,
# which for a second launch counts from the launch's start, so it is the launch to the first sample.
# A program whose second launch sends no launch moment counts that figure from the start action
# instead; then the launch to the first sample is at most the two added up (printed as "sum").
# Prints the median and the worst of RUNS runs; asserts nothing.
# Usage: second_launch_bench.sh PRAVIK_EXECUTABLE [RUNS]
set -euo pipefail
pravik=$(realpath "$1")
runs=${2:-20}
support=$(cd "$(dirname "$0")/../../tests/support" && pwd)
. "$support/e2e.sh"
. "$support/sound_server.sh"
e2e_work second-launch-bench "${3:-}" "${4:-}"
if ! inside; then
  e2e_home
  e2e_make_home
  trap 'stop_sound_server; rm -rf "$work"' EXIT
  echo '{"settings":{"selected_model":"pravik-demo-en","paste_method":"none"}}' > "$data/settings_store.json"
  start_microphone_and_speakers "$work"
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$pravik" "$runs" inside "$work"
  exit $?
fi
openbox > "$work/openbox.log" 2>&1 &
wm=$!
"$pravik" --start-hidden > "$work/app.log" 2>&1 &
app=$!
trap 'kill "$app" "$wm" 2>/dev/null || true; wait "$app" 2>/dev/null || true' EXIT
for _ in $(seq 300); do grep -qF "Shortcuts initialized successfully" "$work/app.log" && break; sleep 0.1; done
sleep 2
python3 - "$pravik" "$runs" "$work/app.log" <<'PY'
import re, statistics, subprocess, sys, time
pravik, runs, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def captures():
    return re.findall(r"Capture began ([0-9.]+)(ns|µs|ms|s) after the press", open(log, errors="replace").read())
scale = {"ns": 1e-6, "µs": 1e-3, "ms": 1.0, "s": 1e3}
client, capture = [], []
for _ in range(runs):
    seen = len(captures())
    t0 = time.monotonic()
    subprocess.run([pravik, "--toggle-transcription"], check=True)
    client.append((time.monotonic() - t0) * 1e3)
    for _ in range(300):
        found = captures()
        if len(found) > seen: break
        time.sleep(0.01)
    value, unit = found[-1]
    capture.append(float(value) * scale[unit])
    time.sleep(0.4)
    subprocess.run([pravik, "--toggle-transcription"], check=True)
    time.sleep(1.5)
def line(name, xs):
    print(f"{name:38s} median {statistics.median(xs):7.1f} ms   worst {max(xs):7.1f} ms")
print(f"{runs} dictations started by a second launch of {pravik}")
line("second launch, start to end", client)
line("program's capture-began figure", capture)
line("sum (bound without a launch moment)", [a + b for a, b in zip(client, capture)])
PY
