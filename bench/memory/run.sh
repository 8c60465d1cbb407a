#!/usr/bin/env bash
# Resident memory of whole `pravik --transcribe-file` runs over 10 s of speech, for each model of the
# recommended-models bench (bench/models/models.sh) and Whisper tiny in Q8_0 and Q5_1 as well: the
# program's resident peak; its peak when it stops before loading a model (the program's own); the
# model file; the engine's weight buffers and the activations: the most its other buffers (the
# graphs' tensors, the scheduler's rooms, the caches) and the kernels' rooms (weights converted for
# a product, attention's packed keys) held together, from bench_memory over the same file and
# speech; what is left beyond those, split into the pages of the program's code and libraries and
# anonymous memory (thread stacks, the samples and features, the heap); and the run's peak less the
# program's own and the activations, as a share of the file (the aim is at most 1.25), also with the
# kernels' rooms left out of the activations. The program's own is the lowest of
# its runs, the others' peak the highest.
#
# Usage: bench/memory/run.sh [BUILD_DIR] [--runs N] [--only NAME ...]
# Each run is made N times (3 by default): a peak moves by a few megabytes from one run to the next
# (where the threads are when the decoder starts, how the kernel backs the buffers with huge pages),
# so the highest is printed, with the lowest beside it.
# The models are those bench/models/run.sh writes into BUILD_DIR/bench_models (written here when
# missing). The program takes its thread count from the CPUs it may use (at most 8); run this under
# taskset to choose them. Nothing is timed, so it needs no quiet CPUs.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build
runs=3
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --only) shift; while [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; do only+=("$1"); shift; done ;;
    *) build="$1"; shift ;;
  esac
done
pravik="$build/app/pravik"
engine="$build/bench/memory/bench_memory"
for p in "$pravik" "$engine"; do
  [ -x "$p" ] || { echo "build $(basename "$p") first (cmake --build $build --target $(basename "$p"))" >&2; exit 1; }
done
cache="$build/bench_models"
mkdir -p "$cache"
py=/usr/bin/python3

# shellcheck source=bench/models/models.sh
. bench/models/models.sh
tiny="tools/whisper/make_whisper_model.py --geometry tiny --vocab 51865 --seed 4 --eot-after 40 --format gguf"
models+=(
  "Whisper tiny|Q8_0|whisper-tiny-q8_0.gguf|no|$tiny --wtype q8_0 --out FILE"
  "Whisper tiny|Q5_1|whisper-tiny-q5_1.gguf|no|$tiny --wtype q5_1 --out FILE"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A home of its own, whose models folder holds only the model measured (a link to it).
export HOME="$work/home"
folder="$HOME/.local/share/com.pravik.desktop/models"
mkdir -p "$folder"
# Ten seconds of speech: the shipped sample, repeated and cut.
s=resources/samples/sample-en.wav
sox "$s" "$s" "$s" "$s" "$work/ten.wav" trim 0 10

value() { sed -n "s/^$1=//p" "$2"; }
run() {  # model id: key=value lines of the run of highest peak of $runs, with the lowest peak as low=
  local best="" low=""
  for ((r = 0; r < runs; ++r)); do
    PRAVIK_LOG=off "$py" bench/memory/peak_split.py "$pravik" --transcribe-file "$work/ten.wav" --model "$1" \
      --json >"$work/one"
    local p
    p=$(value peak "$work/one")
    [ -n "$low" ] && [ "$low" -le "$p" ] || low=$p
    if [ -z "$best" ] || [ "$p" -gt "$best" ]; then
      best=$p
      cp "$work/one" "$work/best"
    fi
  done
  cat "$work/best"
  echo "low=$low"
}

run no-such-model >"$work/own"
own_peak=$(value low "$work/own")
own_files=$(value file_pages "$work/own")
echo "CPUs: $(nproc) (the program takes $(($(nproc) < 8 ? $(nproc) : 8)) threads); the program's own: peak" \
  "$((own_peak * 1024 / 1000000)) MB, of which $((own_files * 1024 / 1000000)) MB of file pages (MB = 10^6 bytes)"
printf '| model | weights | file | peak RSS (lowest) | own | engine weights | activations: buffers + kernel rooms | code pages beyond own | other anonymous | (peak - own - activations) / file (lowest) | same, rooms not counted |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
for spec in "${models[@]}"; do
  IFS='|' read -r name wtype file _ cmd <<<"$spec"
  wanted "$file" "${only[@]}" || continue
  path="$cache/$file"
  write_model "$py" "$path" "$cmd" || { echo "$file: its writer failed" >&2; continue; }
  ln -sf "$(realpath "$path")" "$folder/bench.gguf"
  run bench >"$work/run"
  PRAVIK_LOG=off "$engine" "$path" "$work/ten.wav" >"$work/engine" 2>/dev/null || true
  rm -f "$folder/bench.gguf"
  if [ "$(value status "$work/run")" != 0 ] || [ -z "$(value weights "$work/engine")" ]; then
    printf '| %s | %s | %s | failed | | | | | | | |\n' "$name" "$wtype" "$file"
    continue
  fi
  "$py" - "$name" "$wtype" "$work/own" "$work/run" "$work/engine" <<'PY'
import sys
name, wtype = sys.argv[1], sys.argv[2]
def read(p):
    return {k: float(v) for k, v in (line.strip().split("=", 1) for line in open(p) if "=" in line)}
own, run, engine = (read(p) for p in sys.argv[3:6])
mb = lambda b: b / 1e6
kb = 1024.0
file, weights, buffers = engine["file"], engine["weights"], engine["activations"]
act = max(engine.get("with_rooms", buffers), buffers)
peak, low, base = run["peak"] * kb, run["low"] * kb, own["low"] * kb
code = (run["file_pages"] - own["file_pages"]) * kb
other = peak - base - weights - act - code
ratio, low_ratio = (peak - base - act) / file, (low - base - act) / file
print(f"| {name} | {wtype} | {mb(file):.1f} MB | {mb(peak):.1f} MB ({mb(low):.1f}) | {mb(base):.1f} MB | "
      f"{mb(weights):.1f} MB | {mb(buffers):.1f} + {mb(act - buffers):.1f} MB | {mb(code):.1f} MB | {mb(other):.1f} MB | "
      f"{ratio:.2f} ({low_ratio:.2f}) | {(peak - base - buffers) / file:.2f} |")
PY
done
