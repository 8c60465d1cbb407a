#!/usr/bin/env bash
# The program on a full disk, as a user meets it: its home on a small tmpfs of its own, a first run
# with room that dictates once, then a run on the disk filled to the last byte that starts, dictates
# (the words are still pasted; the WAV and the history row cannot be kept, and the log says so) and
# ends with SIGTERM, and last a run with room again. What was on the disk before stays whole, nothing
# half-written is left, and the run with room starts clean and keeps its dictation.
# A private sound server's null sink is the microphone, as in the dictation test.
# Usage: full_disk_e2e.sh PRAVIK_EXECUTABLE
set -euo pipefail
. "$(dirname "$0")/../../../support/sound_server.sh"
pravik=$(realpath "$1")
app_pid=""
if [ "${2:-}" = inside ]; then
  work=$3
  trap 'if [ -n "$app_pid" ]; then kill -9 "$app_pid" 2>/dev/null || true; fi' EXIT
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/pravik-full-XXXXXX")
fi
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/run-*.log; do
    [ -f "$log" ] && { echo "--- $log:" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}

disk="$work/disk"
export HOME="$disk/home" XDG_RUNTIME_DIR="$work/run"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME PULSE_SERVER
data="$HOME/.local/share/com.pravik.desktop"
logfile="$HOME/.local/state/com.pravik.desktop/logs/pravik.log"
words="best country every cut take town"

if [ "${2:-}" != inside ]; then
  mkdir -p "$disk" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  if ! mount -t tmpfs -o size=64m tmpfs "$disk" 2>"$work/mount.err"; then
    if [ "${CI:-}" = true ]; then fail "no tmpfs could be mounted: $(cat "$work/mount.err")"; fi
    echo "skip: no tmpfs can be mounted here ($(cat "$work/mount.err"))"
    rm -rf "$work"
    exit 0
  fi
  trap 'HOME="$work" stop_sound_server; umount -l "$disk"; rm -rf "$work"' EXIT
  mkdir -p "$HOME" "$data"
  # Debug lines, so that the log outgrows what the last page of its file can still take on a full
  # disk and meets the refusal.
  echo '{"settings":{"selected_model":"pravik-demo-en","clipboard_handling":"copy_to_clipboard","log_level":"debug"}}' \
    > "$data/settings_store.json"
  printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' > "$HOME/.asoundrc"
  cat > "$work/sound.pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=dictation_mic
set-default-sink dictation_mic
set-default-source dictation_mic.monitor
PA
  # The sound server keeps its own files off the small disk.
  # A child of this script, not a daemon: a test ended at its time limit takes it along.
  HOME="$work" pulseaudio -n -F "$work/sound.pa" --exit-idle-time=-1 --daemonize=no \
    --log-target=file:"$work/pulse.log" </dev/null >/dev/null 2>&1 &
  sound_server=$!
  for _ in $(seq 300); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || fail "the sound server does not answer"
  espeak-ng -w "$work/speech.wav" "$words"
  pacat -p --raw --format=s16le --rate=16000 --channels=1 < /dev/zero &
  silence=$!
  PRAVIK_XVFB_SCREEN=1280x800x24 dbus-run-session -- "$(dirname "$0")/../../../shell/with_xvfb.sh" "$0" "$pravik" inside "$work"
  exit $?
fi

log=""
start() {  # $1: name of this run's log
  log="$work/run-$1.log"
  "$pravik" --start-hidden > "$log" 2>&1 &
  app_pid=$!
  for _ in $(seq 300); do grep -q "speech engine's manager are ready" "$log" 2>/dev/null && break; sleep 0.1; done
  grep -q "speech engine's manager are ready" "$log" || fail "the program did not get ready ($1)"
  sleep 1
}
stop() {
  kill -TERM "$app_pid"
  local status=0
  timeout 30 tail --pid="$app_pid" -f /dev/null || fail "SIGTERM did not end the program"
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" = 0 ] || fail "the program ended with $status after SIGTERM"
}
clipboard() { xclip -o -selection clipboard 2>/dev/null || true; }
dictate() {
  local before opened
  before=$(grep -c "Transcription completed in\|Transcription failed" "$log" || true)
  opened=$(grep -c "Microphone stream initialized" "$log" || true)
  printf 'placeholder' | xclip -selection clipboard
  "$pravik" --toggle-transcription
  for _ in $(seq 100); do
    [ "$(grep -c "Microphone stream initialized" "$log" || true)" -gt "$opened" ] && break
    sleep 0.05
  done
  sleep 1
  paplay "$work/speech.wav"
  sleep 0.7
  "$pravik" --toggle-transcription
  for _ in $(seq 150); do
    [ "$(grep -c "Transcription completed in\|Transcription failed" "$log" || true)" -gt "$before" ] && break
    sleep 0.1
  done
  sleep 1
}
# The pill's sentence comes after the paste (the log is on the full disk too, but the program's
# standard error, where this reads it, is not).
said_not_kept() {
  for _ in $(seq 50); do grep -q "The pill says: notKept" "$log" && return 0; sleep 0.1; done
  return 1
}
heard_enough() {
  local text=$1 n=0
  for w in $words; do [[ " $text " == *" $w "* ]] && n=$((n + 1)); done
  [ "$n" -ge 4 ]
}
rows() { sqlite3 "$data/history.db" "SELECT count(*) FROM transcription_history"; }
wavs() { find "$data/recordings" -name 'vakro-*.wav' 2>/dev/null | wc -l; }
leftovers() {
  find "$disk" \( -name '*.tmp-*' -o -name '*.partial*' -o -name '*.part' -o -name '*.new' \) -print
}
fill() {
  for bs in 1M 4k 1; do dd if=/dev/zero of="$disk/.filler-$bs" bs="$bs" status=none 2>/dev/null || true; done
}

# 1. With room: a dictation is kept.
start room
dictate
heard_enough "$(clipboard)" || fail "the first dictation pasted '$(clipboard)'"
stop
[ "$(rows)" = 1 ] && [ "$(wavs)" = 1 ] || fail "the first dictation was not kept ($(rows) rows, $(wavs) WAVs)"
settings_before=$(sha256sum < "$data/settings_store.json")

# 2. The disk fills while the program runs: the dictation is still pasted, its WAV and row cannot
# be kept, the log says why and the pill says what was not kept; the program ends cleanly.
start filling
fill
[ "$(df --output=avail -B1 "$disk" | tail -n 1 | tr -d ' ')" -lt 4096 ] || fail "the disk did not fill"
dictate
heard_enough "$(clipboard)" || fail "on a full disk the dictation pasted '$(clipboard)'"
grep -q "Failed to save WAV file: .*No space left on device" "$log" ||
  fail "the WAV that could not be written was not reported"
grep -q "The log file .* cannot be written (No space left on device)" "$log" ||
  fail "the log file that could not be written was not reported"
said_not_kept || fail "on a full disk the pill did not say that the dictation was not kept"
import -window root "${PRAVIK_TEST_SHOTS:-$work}/full-disk-pill.png"
stop

# 3. Started on the full disk: the program starts without its history, says why, and still pastes.
# The last run's exit frees what it was writing (a part file, the text reader's warm-up picture), so
# the disk is filled again to its last byte first.
fill
[ "$(df --output=avail -B1 "$disk" | tail -n 1 | tr -d ' ')" -lt 4096 ] || fail "the disk did not fill again"
start full
grep -q "There is no room left on the disk for the history" "$log" ||
  fail "the history that could not be opened was not explained"
dictate
heard_enough "$(clipboard)" || fail "started on a full disk the dictation pasted '$(clipboard)'"
said_not_kept || fail "started on a full disk the pill did not say that the dictation was not kept"
kill -0 "$app_pid" || fail "the program did not stay up on a full disk"
stop

# Read back with room (SQLite itself needs a page for its shared-memory file), the program not running.
rm -f "$disk"/.filler-*
[ "$(rows)" = 1 ] && [ "$(wavs)" = 1 ] || fail "the full disk changed the history ($(rows) rows, $(wavs) WAVs)"
[ "$(sqlite3 "$data/history.db" 'PRAGMA integrity_check')" = ok ] || fail "history.db is damaged"
[ "$(sha256sum < "$data/settings_store.json")" = "$settings_before" ] || fail "the settings file changed"
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$data/settings_store.json" ||
  fail "the settings file is not whole"
[ "$(tail -c 1 "$logfile" | od -An -tx1 | tr -d ' ')" = 0a ] || fail "the log ends in a line cut short"
left=$(leftovers)
[ -z "$left" ] || fail "half-written files were left: $left"

# 4. With room again: a clean start, and the dictation is kept.
start again
for bad in "damaged" "salvag" "restored from" "not valid JSON" "could not be read"; do
  grep -qi "$bad" "$log" && fail "the start after the full disk was not clean: $(grep -i "$bad" "$log" | head -n 1)"
done
dictate
heard_enough "$(clipboard)" || fail "with room again the dictation pasted '$(clipboard)'"
grep -q "The pill says: notKept" "$log" && fail "with room again the pill said the dictation was not kept"
stop
[ "$(rows)" = 2 ] && [ "$(wavs)" = 2 ] || fail "with room again the dictation was not kept ($(rows) rows, $(wavs) WAVs)"
echo "ok: a full disk loses nothing that was kept and leaves nothing half-written"
