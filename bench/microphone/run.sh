#!/usr/bin/env bash
# Runs bench_microphone against a private sound server whose null sink's monitor is the default
# input, as the program's tests do, for the sound-server route and for the ALSA route (PortAudio
# through ALSA's pulse plugin to the same server). Usage: run.sh BENCH_MICROPHONE [ARGS...]
set -euo pipefail
bench=$(realpath "$1")
shift
support=$(cd "$(dirname "$0")/../../tests/support" && pwd)
. "$support/e2e.sh"
. "$support/sound_server.sh"
e2e_work mic-bench outer
trap 'stop_sound_server; rm -rf "$work"' EXIT
e2e_home
e2e_make_home
start_microphone_and_speakers "$work"
"$bench" --host pulse "$@"
"$bench" --host alsa "$@"
