#!/usr/bin/env bash
# Times the headless transcription of a 10 s recording: model load time and the real-time factor
# of each of five runs. Uses a model from the Whisper test tool (tiny geometry, Q8_0) unless one is
# given. Usage: bench/transcribe_file/run.sh [BUILD_DIR] [MODEL.gguf]
# With --memory first, instead the resident memory of a whole run for models in F16, Q8_0 and Q5_1
# at the tiny and small geometries (or the model given): the program's peak, its peak when it stops before loading a model (what
# it holds without one), the model file's size, and from bench_whisper --memory the engine's buffers
# beside the weights (the activations and caches the graphs need).
set -euo pipefail
cd "$(dirname "$0")/../.."
memory=0
if [ "${1:-}" = "--memory" ]; then
  memory=1
  shift
fi
build="${1:-build}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
models="$HOME/.local/share/com.pravik.desktop/models"
mkdir -p "$models"
make_model() {  # wtype file [geometry]
  /usr/bin/python3 tools/whisper/make_whisper_model.py --geometry "${3:-tiny}" --vocab 51865 --wtype "$1" \
    --format gguf --eot-after 40 --out "$2" >/dev/null
}
# Ten seconds of speech: the shipped sample, repeated and cut.
sox resources/samples/sample-en.wav resources/samples/sample-en.wav resources/samples/sample-en.wav \
  resources/samples/sample-en.wav "$work/ten.wav" trim 0 10

if [ "$memory" = 1 ]; then
  peak_kb() {  # model name: the peak resident memory of a whole run, in KB
    PRAVIK_LOG=off /usr/bin/time -f "%M" -o "$work/peak" "$build/app/pravik" --transcribe-file "$work/ten.wav" \
      --model "$1" --json >/dev/null 2>&1 || true
    tail -n 1 "$work/peak"
  }
  base=$(peak_kb no-such-model)
  echo "the program without a model: peak $((base / 1024)) MB resident"
  files=()
  if [ -n "${2:-}" ]; then
    files=("$2")
  else
    for g in tiny small; do
      for t in f16 q8_0 q5_1; do
        make_model "$t" "$work/$g-$t.gguf" "$g"
        files+=("$work/$g-$t.gguf")
      done
    done
  fi
  for f in "${files[@]}"; do
    cp "$f" "$models/bench.gguf"
    peak=$(peak_kb bench)
    size=$(stat -c %s "$f")
    act=""
    if [ -x "$build/bench/whisper/bench_whisper" ]; then
      act=$("$build/bench/whisper/bench_whisper" --memory "$f" 8 2>/dev/null |
        sed -n 's/.*its other buffers at most \([0-9.]*\) MB.*/\1/p')
    fi
    /usr/bin/python3 - "$(basename "$f")" "$size" "$base" "$peak" "${act:-0}" <<'PY'
import sys
name, size, base, peak, act = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
file_mb, run_mb = size / 1e6, (peak - base) * 1024 / 1e6
print(f"{name}: file {file_mb:.1f} MB; --transcribe-file peak {peak * 1024 / 1e6:.1f} MB, {run_mb:.1f} MB above "
      f"the program's own; activations and caches {act:.1f} MB; (peak - own - activations) / file = "
      f"{(run_mb - act) / file_mb:.2f} (limit 1.25)")
PY
  done
  exit 0
fi

if [ -n "${2:-}" ]; then
  cp "$2" "$models/bench.gguf"
else
  make_model q8_0 "$models/bench.gguf"
fi
PRAVIK_LOG=off "$build/app/pravik" --transcribe-file "$work/ten.wav" --model bench --repeat 5 --json > "$work/out.json"
/usr/bin/python3 - "$work/out.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print(f"model load: {r['load_ms']} ms on {r['bound_backend']}")
for i, ms in enumerate(r["transcribe_ms"], 1):
    print(f"run {i}: {ms} ms, real-time factor {r['audio_secs'] / (ms / 1000) if ms else 0:.2f}x")
print(f"best: {r['best_ms']} ms, real-time factor {r['rtf']:.2f}x for {r['audio_secs']:.2f} s of audio")
PY
