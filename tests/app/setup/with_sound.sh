#!/usr/bin/env bash
# Runs a command with a private sound server whose null sink stands in for the microphone (its
# monitor is the default source), reachable through PULSE_SERVER, and a stream of silence playing
# so that the monitor delivers at a microphone's pace. Speech played into the sink is heard.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../support/sound_server.sh"
dir=$(mktemp -d)
cleanup() {
  PULSE_RUNTIME_PATH="$dir/run" stop_sound_server
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/run" "$dir/home"
chmod 700 "$dir/run"
cat > "$dir/sound.pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=practice_mic
set-default-sink practice_mic
set-default-source practice_mic.monitor
PA
export PULSE_RUNTIME_PATH="$dir/run"
# A child of this script, not a daemon: a test ended at its time limit takes it along.
HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" pulseaudio -n -F "$dir/sound.pa" --exit-idle-time=-1 \
  --daemonize=no --log-target=file:"$dir/pulse.log" </dev/null >/dev/null 2>&1 &
sound_server=$!
export PULSE_SERVER="unix:$dir/run/native"
for _ in $(seq 300); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { echo "with_sound: the sound server does not answer" >&2; exit 1; }
pacat -p --raw --format=s16le --rate=16000 --channels=1 < /dev/zero &
silence=$!
"$@"
