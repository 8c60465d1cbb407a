#!/bin/sh
# Every measure of the demo model through the library, one line each: the old test set, the
# held-out clips clean (all, then by synthesiser) and with each change, and the dictation-shaped
# clips as the program runs them, and recordings of a person.
#   bench/demo_model/measures.sh BENCH DATA_DIR [model.gguf]
# BENCH is the built bench_demo_model; DATA_DIR holds oldtest/ (wer.py --write-wavs), heldout/
# dictation/ and people/ (make_data.py).
set -eu
bench=$1
data=$2
model=${3:-}
line() {
  name=$1
  shift
  out=$("$bench" "$@" $model)
  wer=$(printf '%s\n' "$out" | sed -n 's/^WER \([0-9.]*%\).*/\1/p')
  words=$(printf '%s\n' "$out" | sed -n 's/^demo model: [0-9]* clips, \([0-9]*\) words.*/\1/p')
  speed=$(printf '%s\n' "$out" | sed -n 's/.*(\([0-9.]*x\) real time, .*/\1/p')
  printf '%-28s WER %8s  %6s words  %s\n' "$name" "$wer" "$words" "$speed"
  printf '%s\n' "$out" | grep -E '^(clips of 9|model load)' || true
}
line "old test set" "$data/oldtest"
line "held-out clean" "$data/heldout/clean"
for t in "$data"/heldout/clean/texts-*.tsv; do
  s=${t##*/texts-}
  line "held-out clean, ${s%.tsv}" "$t"
done
for d in "$data"/heldout/*/; do
  k=$(basename "$d")
  [ "$k" = clean ] && continue
  line "held-out $k" "$d"
done
line "person's recordings" "$data/people"
line "person's recordings, program" --program "$data/people"
line "dictation" --program "$data/dictation"
for t in "$data"/dictation/texts-*.tsv; do
  s=${t##*/texts-}
  line "dictation, ${s%.tsv}" --program "$t"
done
