#!/usr/bin/env bash
# Stop-to-text of the catalogue's recommended models at their released geometry, random weights in
# the catalogue's weight types, through bench_dictation (the real recorder on a headless
# microphone, the program's transcription manager and its processing task, up to the text handed to
# the paste step). For each model, 10 s of speech at 1, 4, 8 and all CPUs (the thread count is the
# CPUs the process may use, set with taskset: the program picks its own count, at most 8, from
# them), 30 s at 8 and all, and 10 s at 8 with the engine's AVX2 kernels on a machine with AVX-512;
# the load time, the real-time factor of the best run, and the resident peak beside the file.
#
# Usage: bench/models/run.sh [BUILD_DIR] [--runs N] [--cpus LIST] [--only NAME ...] [--rows ROW ...]
# --cpus (a taskset list, e.g. 0-7): a row of N CPUs runs on the first N of these, so the rows of 1, 4
# and 8 can keep to CPUs nothing else uses; the row of all CPUs still takes every CPU of the machine,
# and 30 s of speech also runs on 8 with the AVX2 kernels.
# --rows CPUS:KERNELS:SECONDS ... (e.g. 8:native:10 8:avx2:30): only these rows of each model.
# The models are written once into BUILD_DIR/bench_models and reused by later runs. A model that
# streams runs its live preview while recording, so its microphone runs at real time (a run takes
# its speech's length before the stop); the others' at 40 times real time.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build
runs=2
only=()
pick=()
cpuset=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --cpus) cpuset="$2"; shift 2 ;;
    --only) shift; while [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; do only+=("$1"); shift; done ;;
    --rows) shift; while [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; do pick+=("$1"); shift; done ;;
    *) build="$1"; shift ;;
  esac
done
bench="$build/bench/dictation/bench_dictation"
[ -x "$bench" ] || { echo "build bench_dictation first (cmake --build $build --target bench_dictation)" >&2; exit 1; }
cache="$build/bench_models"
mkdir -p "$cache"
py=/usr/bin/python3

# shellcheck source=bench/models/models.sh
. bench/models/models.sh

all=$(nproc --all)
# The CPUs rows take from, in order: the given set, else every CPU of the machine.
cpu_ids=()
for part in ${cpuset//,/ }; do
  if [ "${part#*-}" != "$part" ]; then
    for ((c = ${part%-*}; c <= ${part#*-}; ++c)); do cpu_ids+=("$c"); done
  else
    cpu_ids+=("$part")
  fi
done
[ ${#cpu_ids[@]} -gt 0 ] || for ((c = 0; c < all; ++c)); do cpu_ids+=("$c"); done
# The taskset list of the first N CPUs of the set (every CPU of the machine for N = all).
cpus_of() {
  if [ "$1" -ge "$all" ]; then echo "0-$((all - 1))"; return; fi
  [ "$1" -le ${#cpu_ids[@]} ] || { echo "the CPU set has fewer than $1 CPUs" >&2; exit 1; }
  local list="${cpu_ids[*]:0:$1}"
  echo "${list// /,}"
}
avx512=no
grep -q avx512f /proc/cpuinfo && avx512=yes
echo "load before: $(uptime)"
echo "CPUs: $all (rows of fewer on ${cpuset:-the first ones}), AVX-512: $avx512; runs per row: $runs after one warm-up; peak = the process's resident peak"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '| model | weights | CPUs | kernels | speech | stop-to-text median (best) | RTF | model load | peak RSS / file |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for spec in "${models[@]}"; do
  IFS='|' read -r name wtype file streams cmd <<<"$spec"
  wanted "$file" "${only[@]}" || continue
  path="$cache/$file"
  write_model "$py" "$path" "$cmd" || { echo "$file: its writer failed" >&2; continue; }
  pace=()
  [ "$streams" = yes ] && pace=(--realtime)
  rows=("1 native 10" "4 native 10" "8 native 10" "$all native 10" "8 native 30" "$all native 30")
  [ "$avx512" = yes ] && rows+=("8 avx2 10")
  [ "$avx512" = yes ] && [ -n "$cpuset" ] && rows+=("8 avx2 30")
  for row in "${rows[@]}"; do
    read -r cpus kernels seconds <<<"$row"
    if [ ${#pick[@]} -gt 0 ]; then
      keep=0
      for p in "${pick[@]}"; do [ "$p" = "$cpus:$kernels:$seconds" ] && keep=1; done
      [ "$keep" = 1 ] || continue
    fi
    env=()
    # The GEMM library held to AVX2 too, as on an AVX2 machine.
    [ "$kernels" = avx2 ] && env=(TENSOR_FORCE_AVX2=1 ONEDNN_MAX_CPU_ISA=AVX2)
    flag=AVX2
    [ "$avx512" = yes ] && flag=AVX-512
    [ "$kernels" = avx2 ] && flag="AVX2 (forced)"
    if env "${env[@]}" PRAVIK_LOG=off taskset -c "$(cpus_of "$cpus")" "$bench" --model "$path" --seconds "$seconds" \
      --live off "${pace[@]}" --runs "$runs" >"$out" 2>/dev/null; then
      read -r _ _ load median _ best rtf < <(grep -E '^ +[0-9]+s ' "$out" | head -n 1)
      peak=$(sed -n 's/^resident peak \([0-9]*\) MB, model file \([0-9]*\) MB.*/\1 \/ \2 MB/p' "$out")
      printf '| %s | %s | %s | %s | %s s | %s ms (%s) | %s | %s ms | %s |\n' "$name" "$wtype" "$cpus" "$flag" \
        "$seconds" "$median" "$best" "$rtf" "$load" "$peak"
    else
      printf '| %s | %s | %s | %s | %s s | failed | | | |\n' "$name" "$wtype" "$cpus" "$flag" "$seconds"
    fi
  done
done
echo "load after: $(uptime)"
