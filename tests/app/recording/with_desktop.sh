#!/usr/bin/env bash
# A private desktop for a recording test: a sound server (a null sink for what plays, a sine
# source for the microphone), a virtual display and a window manager on it, then the command.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d -t pravik-desktop-XXXXXX)
pulse_pid=""
cleanup() {
  if [ -n "$pulse_pid" ]; then kill "$pulse_pid" 2>/dev/null || true; wait "$pulse_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
cat > "$work/sound.pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=speakers
load-module module-sine-source source_name=desk_mic frequency=440
set-default-sink speakers
set-default-source desk_mic
PA
HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
  pulseaudio -n -F "$work/sound.pa" --daemonize=no --exit-idle-time=-1 --log-target=file:"$work/pulse.log" </dev/null >/dev/null 2>&1 &
pulse_pid=$!
# The test moves its own folders; the server is named outright so it is still found.
export PULSE_SERVER="unix:$work/run/pulse/native"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { echo "with_desktop: the sound server does not answer" >&2; exit 1; }
rc=0
"$here/../../shell/with_xvfb.sh" bash -c '
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
  # A compositor, as on most desktops: the see-through recording windows need one.
  comp=""
  if command -v xcompmgr >/dev/null; then xcompmgr >/dev/null 2>&1 & comp=$!; fi
  [ -n "$comp" ] && sleep 0.5  # the program asks whether windows are blended when a take starts
  "$@"; rc=$?
  [ -n "$comp" ] && { kill "$comp" 2>/dev/null || true; }
  kill "$wm" 2>/dev/null || true
  exit "$rc"' with_desktop "$@" || rc=$?
exit "$rc"
