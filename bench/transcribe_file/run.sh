#!/usr/bin/env bash
# Times the headless transcription of a 10 s recording: model load time and the real-time factor
# of each of five runs. Uses a model from the Whisper test tool (tiny geometry, Q8_0) unless one is
# given. Usage: bench/transcribe_file/run.sh [BUILD_DIR] [MODEL.gguf]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
models="$HOME/.local/share/com.pravik.desktop/models"
mkdir -p "$models"
if [ -n "${2:-}" ]; then
  cp "$2" "$models/bench.gguf"
else
  /usr/bin/python3 tools/whisper/make_whisper_model.py --geometry tiny --vocab 51865 --wtype q8_0 --format gguf \
    --eot-after 40 --out "$models/bench.gguf" >/dev/null
fi
# Ten seconds of speech: the shipped sample, repeated and cut.
sox resources/samples/sample-en.wav resources/samples/sample-en.wav resources/samples/sample-en.wav \
  resources/samples/sample-en.wav "$work/ten.wav" trim 0 10
PRAVIK_LOG=off "$build/app/pravik" --transcribe-file "$work/ten.wav" --model bench --repeat 5 --json > "$work/out.json"
/usr/bin/python3 - "$work/out.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print(f"model load: {r['load_ms']} ms on {r['bound_backend']}")
for i, ms in enumerate(r["transcribe_ms"], 1):
    print(f"run {i}: {ms} ms, real-time factor {r['audio_secs'] / (ms / 1000) if ms else 0:.2f}x")
print(f"best: {r['best_ms']} ms, real-time factor {r['rtf']:.2f}x for {r['audio_secs']:.2f} s of audio")
PY
