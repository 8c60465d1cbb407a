#!/usr/bin/env bash
# Runs bench_microphone against a private sound server whose null sink's monitor is the default
# input, as the program's tests do, for the sound-server route and for the ALSA route (PortAudio
# through ALSA's pulse plugin to the same server). Usage: run.sh BENCH_MICROPHONE [ARGS...]
set -euo pipefail
bench=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/pravik-mic-bench-XXXXXX")
trap 'kill "${silence:-}" 2>/dev/null || true; pulseaudio --kill 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
unset PULSE_SERVER
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' > "$HOME/.asoundrc"
cat > "$work/sound.pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=speakers
load-module module-null-sink sink_name=mic
set-default-sink speakers
set-default-source mic.monitor
PA
pulseaudio -n -F "$work/sound.pa" --exit-idle-time=-1 --daemonize=yes --log-target=file:"$work/pulse.log"
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
# A microphone always delivers; a null sink's monitor only while something plays into the sink,
# in blocks as long as what plays asks for.
pacat -p --device=mic --latency-msec=10 --raw --format=s16le --rate=16000 --channels=1 < /dev/zero &
silence=$!
# A fresh null sink's monitor gives its very first recording stream nothing for about two seconds
# (one idle block of the sink); a microphone does not, so that first stream is taken here.
parec --device=mic.monitor --raw 2>/dev/null | head -c 400 > /dev/null || true
"$bench" --host pulse "$@"
"$bench" --host alsa "$@"
