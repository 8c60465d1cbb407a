#!/usr/bin/env bash
# Time from the release of the transcribe key to the text's arrival in each target application
# (GTK and Qt text fields, xterm, a VTE terminal, kitty, a textarea in Chromium), for 10 s of
# espeak-ng speech with the shipped demo model, through the real program under openbox. The run is
# the paste suite's, in its bench mode; prints the median and the worst of RUNS per target.
# Usage: paste_targets_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: paste_targets_bench.sh BUILD_DIR [RUNS]}
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../../tests/app/paste/e2e/paste_targets_e2e.sh" "$build/app/pravik" \
  "$build/tests/app/paste/pravik_paste_gtk_target" --bench "${2:-3}"
