#!/usr/bin/env bash
# Screenshots on KDE Plasma as a user meets them: a headless KWin with the desktop portal on a
# session bus of the test's own, the program's desktop file installed where KWin looks for it (a
# data folder on XDG_DATA_DIRS, as an install in /usr/local would be), a tray host, and the
# program started hidden in it. A screenshot of the whole screen from the tray, a window with a
# line of text on it, must come from KWin itself and reach the clipboard history as a picture of
# the screen's size marked as a screenshot, more than the plain background. Without the desktop
# file KWin refuses, the desktop portal stands in and gives no picture on this desktop: the user
# must then be told that neither gave one, never that a screenshot was cancelled.
# Usage: kde_e2e.sh PRAVIK_EXECUTABLE TRAY_HOST DESKTOP_FILES_DATA_FOLDER
set -euo pipefail
. "$(dirname "$0")/../../../support/sound_server.sh"
[ -n "${PRAVIK_E2E_TRACE:-}" ] && set -x
pravik=$(realpath "$1")
tray_host=$(realpath "$2")
share=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
app_pid=""
tray_pid=""
term_pid=""
if [ "${4:-}" = inside ]; then
  work=$5
  installed=$6
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/pravik-kde-capture-XXXXXX")
  chmod 755 "$work"
  trap 'stop_sound_server; [ -n "${PRAVIK_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
fi
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/app.log" ] && { echo "--- the program's log:" >&2; grep -v TRACE "$work/app.log" | tail -n 60 >&2; }
  [ -n "${KWIN_RUNTIME_DIR:-}" ] && { echo "--- the compositor's log:" >&2; tail -n 20 "$KWIN_RUNTIME_DIR/kwin.log" >&2 || true; }
  exit 1
}
export HOME="$work/home"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME
data="$HOME/.local/share/com.pravik.desktop"

if [ "${4:-}" != inside ]; then
  mkdir -p "$HOME" "$work/run" "$data"
  chmod 700 "$work/run"
  export XDG_RUNTIME_DIR="$work/run"
  unset PULSE_SERVER
  echo ended >"$data/setup-state"
  echo '{"settings":{"selected_model":"pravik-demo-en","onboarding_completed":true}}' >"$data/settings_store.json"
  start_sound_server "$work"
  trap 'stop_sound_server; [ -n "${PRAVIK_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
  export PULSE_SERVER="unix:$work/run/pulse/native"
  # KWin reads the desktop files when it starts, into a cache of its own in the test's folder.
  base_dirs=${XDG_DATA_DIRS:-/usr/local/share:/usr/share}
  for installed in yes no; do
    rm -rf "$HOME/.cache" "$data/history.db" "$work/app.log"
    if [ $installed = yes ]; then export XDG_DATA_DIRS="$share:$base_dirs"; else export XDG_DATA_DIRS="$base_dirs"; fi
    XDG_CACHE_HOME="$HOME/.cache" dbus-run-session -- "$here/../../../platform/wayland/with_kwin.sh" \
      "$0" "$pravik" "$tray_host" "$share" inside "$work" $installed || exit 1
  done
  echo "PASS"
  exit 0
fi

trap 'exec 7>&- 2>/dev/null || true; for p in "$app_pid" "$tray_pid" "$term_pid"; do [ -n "$p" ] && { kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; }; done; true' EXIT
export XDG_RUNTIME_DIR="$work/run"
rm -f "$work/tray.in" "$work/tray.out" "$work/term-up"
. "$(dirname "$0")/../../../support/tray_capture.sh"
in_log() { grep -qF -- "$1" "$work/app.log" 2>/dev/null; }
start_tray_host "$tray_host"
start_in_tray "$pravik" in_log
in_log "Screenshots come from KWin, the desktop portal behind it." || fail "the program did not choose KWin's screenshots"

# A window of the user's: a GTK window with a line of large text, which says when it is on the
# screen.
/usr/bin/python3 -c '
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GLib
w = Gtk.Window(title="Pravik on Plasma")
label = Gtk.Label()
label.set_markup("<span size=\"xx-large\">Pravik on Plasma</span>")
w.add(label)
w.set_default_size(600, 300)
w.connect("destroy", Gtk.main_quit)
def drawn(*_):
    open(sys.argv[1], "w").close()
    return False
w.connect("map-event", lambda *a: GLib.timeout_add(300, drawn) and False)
w.show_all()
Gtk.main()' "$work/term-up" >"$work/term.log" 2>&1 &
term_pid=$!
wait_for "the window did not show" 100 test -f "$work/term-up"
sleep 0.5

echo "Screenshot of the whole screen" >&7
wait_for "the tray host did not click the screenshot item" 50 grep -q "clicked Screenshot of the whole screen" "$work/tray.out"

if [ "$installed" = no ]; then
  # KWin refuses a program it does not know; the portal gives nothing here either.
  wait_for "the program did not say why there is no screenshot" 300 in_log "the desktop portal gave no picture either"
  in_log "KWin lets only installed programs take screenshots" || fail "the program did not say that KWin refused it"
  grep -v TRACE "$work/app.log" | grep -qiE "screenshot was cancelled|capture was cancelled" && fail "the user was told of a cancel nobody made"
  [ "$(clips)" -eq 0 ] || fail "a screenshot reached the history without any picture"
  exit 0
fi

newest_picture
[ "$size" = 1280x800 ] || fail "the screenshot is $size, the screen 1280x800"
[ "$variety" -gt 8 ] || fail "the screenshot is a plain picture ($variety byte values), not the screen with its window"
in_log "Screenshot copied to the clipboard ($size)" || fail "the program did not say it copied the screenshot"
in_log "asking the desktop portal instead" && fail "KWin refused the installed program"
exit 0
