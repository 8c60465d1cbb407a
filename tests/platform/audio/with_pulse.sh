#!/usr/bin/env bash
# Runs a command beside a private sound server of its own (HOME and XDG_RUNTIME_DIR in a temporary
# folder, so it never meets another test's server): a null sink "speakers" is the default output,
# and the monitor of a null sink "mic" the default input, fed silence the way a microphone always
# delivers (a null sink's monitor delivers only while something plays into it, in blocks as long
# as what plays asks for). PRAVIK_TEST_SOUND_PA names the server's configuration, for a test that
# restarts it. Usage: with_pulse.sh COMMAND [ARGS...]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../support/sound_server.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/pravik-pulse-XXXXXX")
cleanup() {
  local status=$?
  stop_sound_server
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
unset PULSE_SERVER
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
cat > "$work/sound.pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
load-module module-null-sink sink_name=mic sink_properties=device.description=Microphone
set-default-sink speakers
set-default-source mic.monitor
PA
# A child of this script, not a daemon: a test ended at its time limit takes it along.
pulseaudio -n -F "$work/sound.pa" --exit-idle-time=-1 --daemonize=no --log-target=file:"$work/pulse.log" \
  </dev/null >/dev/null 2>&1 &
sound_server=$!
for _ in $(seq 300); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { echo "the sound server does not answer" >&2; exit 1; }
pacat -p --device=mic --latency-msec=10 --raw --format=s16le --rate=16000 --channels=1 < /dev/zero &
silence=$!
# A fresh null sink's monitor gives its very first recording stream nothing for about two seconds
# (one idle block of the sink); a microphone does not, so that first stream is taken here.
parec --device=mic.monitor --raw 2>/dev/null | head -c 400 > /dev/null || true
export PRAVIK_TEST_SOUND_PA="$work/sound.pa"
"$@"
