#!/usr/bin/env bash
# Time from the second launch that stops a dictation to the last character's arrival in a GTK text
# field of another process, for 10 s of espeak-ng speech with the shipped demo model: under headless
# mutter (GNOME: the keys through the desktop portal's remote desktop; with Xwayland, as GNOME starts
# it, the text pasted with Ctrl+V from the program's X11 clipboard; with MUTTER_NO_X11=1 typed) beside
# headless sway (the compositor's virtual keyboard, the text pasted with Ctrl+V). The runs are the
# dictation suites' own, with longer speech; prints each time and the median per desktop.
# Usage: wayland_paste_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: wayland_paste_bench.sh BUILD_DIR [RUNS]}
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
e2e="$here/../../tests/app/dictation/e2e"
target="$build/tests/app/dictation/dictation_text_target"
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "none" }'; }
times() { sed -n "s/.*', \([0-9]*\) ms from the stop.*/\1/p"; }

# The first dictation of the GNOME run waits for the desktop's dialog: it is left out.
# A run that fails part way keeps the times it printed before.
gnome=$( (PRAVIK_E2E_REPEAT=5 PRAVIK_E2E_BENCH_RUNS=$((runs - 1)) "$e2e/dictation_gnome_e2e.sh" "$build/app/pravik" \
  "$target" 2>/dev/null || echo "GNOME: the run failed" >&2) | grep "ms from the stop" | sed -n "2,$((runs + 1))p" | times || true)
if [ "${MUTTER_NO_X11:-0}" = 1 ]; then how=typed; else how="Ctrl+V"; fi
echo "GNOME (mutter, desktop portal, $how): $(echo $gnome) ms; median $(echo "$gnome" | median) ms"

sway=""
for _ in $(seq "$runs"); do
  # A run that failed is said, not counted.
  if out=$(PRAVIK_E2E_REPEAT=5 "$e2e/dictation_wayland_e2e.sh" "$build/app/pravik" "$target" 2>/dev/null); then
    sway+=$(echo "$out" | grep "^gtk (default paste)" | times)$'\n'
  else
    echo "sway: a run failed: $(echo "$out" | grep -m1 FAIL)" >&2
  fi
done
sway=$(printf '%s' "$sway" | sed '/^$/d')
echo "sway (virtual keyboard, Ctrl+V):       $(echo $sway) ms; median $(echo "$sway" | median) ms"
