#!/usr/bin/env bash
# A dictation started by a second launch (`pravik --toggle-transcription`, the way a desktop without
# global shortcuts starts one from its own keyboard settings) keeps its first word: the real program
# under a virtual display with a window manager, a private sound server whose "mic" null sink stands
# in for the microphone, and espeak-ng speech of the demo model's words played into it so that the
# speech begins 30 ms after the launch. A second `--toggle-transcription` ends the dictation; its
# text (the history row) must begin with the first word spoken and hold the words with at most one
# wrong. Run three times, since a launch that is sometimes late loses the word only sometimes.
# Usage: toggle_first_words_e2e.sh PRAVIK_EXECUTABLE
set -euo pipefail
. "$(dirname "$0")/../../../support/e2e.sh"
. "$(dirname "$0")/../../../support/sound_server.sh"
pravik=$1
app_pid=""
wm_pid=""
silence=""
e2e_work toggle-first-words "${2:-}" "${3:-}"
if inside; then
  trap 'for p in $app_pid $wm_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done' EXIT
else
  trap 'stop_sound_server; rm -rf "$work"' EXIT
fi
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/app.log" ] && { echo "--- the program's log:" >&2; grep -v "^\s*$" "$work/app.log" | tail -n 60 >&2; }
  exit 1
}

e2e_home
words="money is under the table"
if ! inside; then
  e2e_make_home
  echo '{"settings":{"selected_model":"pravik-demo-en","paste_method":"none"}}' \
    > "$data/settings_store.json"
  # The start sound goes to the speakers, as on a desktop, not into the microphone.
  start_microphone_and_speakers "$work"
  espeak-ng -w "$work/raw.wav" "$words"
  sox "$work/raw.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/speech.raw"
  PRAVIK_XVFB_SCREEN=1280x800x24 dbus-run-session -- "$(dirname "$0")/../../../shell/with_xvfb.sh" "$0" "$pravik" inside "$work"
  exit $?
fi

openbox > "$work/openbox.log" 2>&1 &
wm_pid=$!
"$pravik" --start-hidden > "$work/app.log" 2>&1 &
app_pid=$!
wait_for_start 300 || fail "the program did not get ready with its shortcuts"

# Plays silence into the microphone in real time, launches `pravik --toggle-transcription`, and 30 ms
# after the launch plays the speech, then silence again before the second launch that stops it. The
# sound goes through one stream opened before, so the speech starts when it is written (within the
# stream's 10 ms latency), not after a player's own start.
speak_with_toggles() {
  python3 - "$pravik" "$work/speech.raw" <<'PY'
import subprocess, sys, time
pravik, speech = sys.argv[1], open(sys.argv[2], "rb").read()
out = subprocess.Popen(["pacat", "-p", "--device=mic", "--latency-msec=10", "--raw", "--format=s16le",
                        "--rate=16000", "--channels=1"], stdin=subprocess.PIPE)
block = 320  # 10 ms of 16 kHz 16-bit samples
start = time.monotonic()
sent = 0
def play(data):
    global sent
    for i in range(0, len(data), block):
        out.stdin.write(data[i:i + block]); out.stdin.flush()
        sent += 1
        wait = start + sent * 0.010 - time.monotonic()
        if wait > 0: time.sleep(wait)
play(bytes(block * 50))
launched = time.monotonic()
first = subprocess.Popen([pravik, "--toggle-transcription"])
while time.monotonic() < launched + 0.030:
    play(bytes(block))
play(speech)
play(bytes(block * 80))
first.wait()
subprocess.run([pravik, "--toggle-transcription"], check=True)
play(bytes(block * 20))
out.stdin.close(); out.wait()
PY
}

for run in 1 2 3; do
  before=$(history_rows)
  speak_with_toggles || fail "run $run: the speech or a launch failed"
  for _ in $(seq 300); do
    [ "$(history_rows)" -gt "$before" ] && break
    sleep 0.1
  done
  [ "$(history_rows)" -gt "$before" ] || fail "run $run: the dictation left no history row"
  heard=$(sqlite3 -cmd ".timeout 5000" "$data/history.db" \
    "SELECT transcription_text FROM transcription_history ORDER BY id DESC LIMIT 1")
  wrong=$(wrong_words "$heard" "$words")
  echo "run $run: heard '$heard' ($wrong wrong); $(grep "Capture began" "$work/app.log" | tail -n 1 | sed 's/.*Capture/capture/')"
  first_heard=$(echo "$heard" | tr 'A-Z' 'a-z' | tr -d '.,' | awk '{print $1}')
  [ "$first_heard" = "${words%% *}" ] || fail "run $run: the dictation lost its first word: heard '$heard'"
  [ "$wrong" -le 1 ] || fail "run $run: the dictation heard '$heard' for '$words'"
  # The next run starts when this dictation has ended.
  sleep 1
done
echo PASS
