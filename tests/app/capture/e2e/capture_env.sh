# The scene the capture suites play in, sourced by each: a private home, a sound server whose null
# sink is the microphone with espeak-ng speech ready, a virtual display with a window manager, a
# compositor, a tray host and a terminal in front, and the program started hidden and ready. The
# suite re-runs itself inside the display; the helpers below are shared.
# The sourcing suite is run as: SUITE PRAVIK_EXECUTABLE TRAY_HOST
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../../support/sound_server.sh"
pravik=$(realpath "$1")
tray_host=$(realpath "$2")
app_pid=""
if [ "${3:-}" = inside ]; then
  work=$4
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/pravik-capture-XXXXXX")
  trap 'stop_sound_server; [ -n "${PRAVIK_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
fi
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/app.log" ] && { echo "--- the program's log:" >&2; grep '^\[' "$log_file" | grep -v TRACE | tail -n 60 >&2; }
  echo "--- the clipboard history:" >&2
  sqlite3 "$data/history.db" "SELECT id, kind, image_path FROM clips" >&2 || true
  [ -n "${DISPLAY:-}" ] && import -window root "$work/failed.png" 2>/dev/null && cp "$work/failed.png" "${PRAVIK_TEST_SHOTS:-.}/capture-e2e-failed.png" 2>/dev/null
  exit 1
}

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME PULSE_SERVER
data="$HOME/.local/share/com.pravik.desktop"
log_file="$HOME/.local/state/com.pravik.desktop/logs/pravik.log"
words="best country every cut take town"
if [ "${3:-}" != inside ]; then
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$data"
  chmod 700 "$XDG_RUNTIME_DIR"
  echo ended > "$data/setup-state"
  echo '{"settings":{"selected_model":"pravik-demo-en","onboarding_completed":true}}' > "$data/settings_store.json"
  # A suite that sets idle_mic has a microphone that sends nothing until something plays into it,
  # as the monitor of an idle output does: sound then starts after silence.
  start_sound_server "$work" capture_mic ${idle_mic:+idle}
  espeak-ng -w "$work/speech.wav" "$words"
  trap 'stop_sound_server; [ -n "${PRAVIK_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
  PRAVIK_XVFB_SCREEN=1280x800x24 dbus-run-session -- "$(dirname "$0")/../../../shell/with_xvfb.sh" "$0" "$pravik" "$tray_host" inside "$work"
  exit $?
fi

helpers=()
trap 'if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi;
      for p in "${helpers[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
openbox --sm-disable >/dev/null 2>&1 &
helpers+=($!)
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
xcompmgr >/dev/null 2>&1 &
compositor=$!
helpers+=($compositor)
# The tray host reads the labels to click from a pipe and answers in a file.
mkfifo "$work/tray.in"
"$tray_host" < "$work/tray.in" > "$work/tray.out" 2>&1 &
helpers+=($!)
exec 7> "$work/tray.in"
for _ in $(seq 50); do grep -q watching "$work/tray.out" 2>/dev/null && break; sleep 0.1; done
# The application in front: a terminal that keeps every key it is given.
xterm -geometry 60x5+40+40 -e "stty raw -echo; cat > '$work/typed.txt'" >/dev/null 2>&1 &
helpers+=($!)

wait_for() {  # $1: what, $2: tenths of a second, then the test command
  local what=$1 tenths=$2
  shift 2
  for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
  fail "$what"
}
in_log() { grep -qF -- "$1" "$log_file" 2>/dev/null; }
count_in_log() { grep -cF -- "$1" "$log_file" 2>/dev/null || true; }
# The chooser: a window of the program's covering the whole screen.
chooser_visible() {
  local w
  for w in $(xdotool search --onlyvisible --class Pravik 2>/dev/null); do
    xwininfo -id "$w" | grep -q 'Width: 1280' && return 0
  done
  return 1
}
front_terminal() { xdotool search --class xterm windowactivate --sync >/dev/null 2>&1 || true; sleep 0.3; }
clips() { sqlite3 "$data/history.db" "SELECT COUNT(*) FROM clips WHERE kind = 'image'" 2>/dev/null || echo 0; }
# The tests below run again on every try of wait_for, not once when it is called.
clips_at_least() { [ "$(clips)" -ge "$1" ]; }
log_count_above() { [ "$(count_in_log "$1")" -gt "$2" ]; }

# A suite that sets video_settings (a whole settings record) starts the program with it.
[ -z "${video_settings:-}" ] || printf '%s' "$video_settings" > "$data/brindlewave-video.json"
"$pravik" --start-hidden --debug > "$work/app.log" 2>&1 &
app_pid=$!
wait_for "the program did not get ready" 300 in_log "speech engine's manager are ready"
wait_for "the shortcuts did not start" 300 in_log "Shortcuts initialized successfully"
wait_for "the tray icon did not register with the tray host" 100 grep -q '^item' "$work/tray.out"
sleep 1
