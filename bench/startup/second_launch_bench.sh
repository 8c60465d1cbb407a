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
if [ "${3:-}" != inside ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/pravik-second-launch-bench-XXXXXX")
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
  unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME PULSE_SERVER
  data="$HOME/.local/share/com.pravik.desktop"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$data"
  chmod 700 "$XDG_RUNTIME_DIR"
  trap 'kill "${silence:-}" 2>/dev/null || true; pulseaudio --kill 2>/dev/null || true; rm -rf "$work"' EXIT
  echo '{"settings":{"selected_model":"pravik-demo-en","paste_method":"none"}}' > "$data/settings_store.json"
  cat > "$work/sound.pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=speakers
load-module module-null-sink sink_name=mic
set-default-sink speakers
set-default-source mic.monitor
PA
  pulseaudio -n -F "$work/sound.pa" --exit-idle-time=-1 --daemonize=yes --log-target=file:"$work/pulse.log"
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pacat -p --device=mic --latency-msec=10 --raw --format=s16le --rate=16000 --channels=1 < /dev/zero &
  silence=$!
  parec --device=mic.monitor --raw 2>/dev/null | head -c 400 > /dev/null || true
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$pravik" "$runs" inside "$work"
  exit $?
fi
work=$4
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
