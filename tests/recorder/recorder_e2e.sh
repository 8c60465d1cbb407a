#!/usr/bin/env bash
# The recorder as the application meets it: a private sound server (a null sink for what the
# computer plays, a sine source for the microphone) and a virtual display with animated test
# windows; the checks themselves are in recorder_e2e.py, or in the script named third.
# Usage: recorder_e2e.sh SCREEN_RECORDER PATTERN_WINDOW [SCRIPT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d -t pravik-recorder-XXXXXX)
pulse_pid=""
cleanup() {
  if [ -n "$pulse_pid" ]; then kill "$pulse_pid" 2>/dev/null || true; wait "$pulse_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
unset PULSE_SERVER XDG_CONFIG_HOME
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
cat > "$work/sound.pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=speakers
load-module module-sine-source source_name=desk_mic frequency=440
set-default-sink speakers
set-default-source desk_mic
PA
pulseaudio -n -F "$work/sound.pa" --daemonize=no --exit-idle-time=-1 --log-target=file:"$work/pulse.log" &
pulse_pid=$!
for _ in $(seq 300); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { echo "FAIL: the sound server does not answer" >&2; exit 1; }
PRAVIK_XVFB_SCREEN=800x600x24 "$here/../shell/with_xvfb.sh" python3 "$here/${3:-recorder_e2e.py}" "$1" "$2" "$work"
