#!/usr/bin/env bash
# The main window and the tray as a new user meets them, on a 1920 by 1080 virtual display with a
# window manager and a tray host on a session bus of the test's own: the tray menu starts with Open
# Pravik and writes its ellipses as one character; the first close of the window says once that
# Pravik keeps running (in a small window while no notification service runs, as a notification
# when one does, never again after that); a window left with its bottom past the screen's edge
# comes back from the tray inside the screen, and so do one started at such a kept place and one
# shown by Settings….
# Usage: main_window_e2e.sh PRAVIK_EXECUTABLE TRAY_HOST (PRAVIK_TEST_WM=xfwm4 plays it under xfwm4)
set -euo pipefail
. "$(dirname "$0")/../../../support/e2e.sh"
pravik=$(realpath "$1")
tray_host=$(realpath "$2")
e2e_work main-window "${3:-}" "${4:-}"
fail_log_lines=40
e2e_home
if ! inside; then
  trap '[ -n "${PRAVIK_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
  e2e_make_home
  echo ended > "$data/setup-state"
  echo '{"settings":{"selected_model":"pravik-demo-en","onboarding_completed":true}}' > "$data/settings_store.json"
  # The place a window manager left the window at on a 1080-point screen, kept from the last run.
  echo '{"x":10,"y":238,"width":1400,"height":866,"maximized":false}' > "$data/main-window.json"
  PRAVIK_XVFB_SCREEN=1920x1080x24 dbus-run-session -- "$(dirname "$0")/../../../shell/with_xvfb.sh" "$0" "$pravik" "$tray_host" inside "$work"
  exit $?
fi

app_pid=""
helpers=()
stop_all() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap stop_all EXIT
shots=${PRAVIK_TEST_SHOTS:-$work}
case "${PRAVIK_TEST_WM:-openbox}" in
  xfwm4) xfwm4 --compositor=on >/dev/null 2>&1 & ;;
  *) openbox --sm-disable >/dev/null 2>&1 & ;;
esac
helpers+=($!)
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
# A panel along the bottom edge, as on most desktops: a window that keeps the lowest 40 points for
# itself, so that the work area ends at 1040.
xterm -title panel -geometry 200x2+0+1040 >/dev/null 2>&1 &
helpers+=($!)
for _ in $(seq 50); do panel=$(xdotool search --name '^panel$' 2>/dev/null | head -n 1) && [ -n "$panel" ] && break; sleep 0.1; done
[ -n "$panel" ] || fail "the panel window did not show"
xprop -id "$panel" -f _NET_WM_STRUT_PARTIAL 32c -set _NET_WM_STRUT_PARTIAL "0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 1919"
xprop -id "$panel" -f _NET_WM_STRUT 32c -set _NET_WM_STRUT "0, 0, 0, 40"
work_bottom=1040
for _ in $(seq 50); do xprop -root _NET_WORKAREA 2>/dev/null | grep -q ', 1040' && break; sleep 0.1; done
xprop -root _NET_WORKAREA

# The tray host reads what to click from a pipe and answers in a file; $1 "--notices" makes it the
# notification service as well.
start_host() {
  rm -f "$work/tray.in"
  mkfifo "$work/tray.in"
  "$tray_host" "$@" < "$work/tray.in" > "$work/tray.out" 2>&1 &
  helpers+=($!)
  host_pid=$!
  exec 7> "$work/tray.in"
  for _ in $(seq 50); do grep -q watching "$work/tray.out" 2>/dev/null && break; sleep 0.1; done
}
start_program() {
  : > "$work/app.log"
  "$pravik" --debug >> "$work/app.log" 2>&1 &
  app_pid=$!
  wait_for_log "speech engine's manager are ready" 300 || fail "the program did not get ready"
  for _ in $(seq 100); do grep -q '^item' "$work/tray.out" 2>/dev/null && return 0; sleep 0.1; done
  fail "the tray icon did not register with the tray host"
}
stop_program() {
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}
tray() {  # clicks a tray item and waits for the host's answer
  local before
  before=$(wc -l < "$work/tray.out")
  echo "$1" >&7
  for _ in $(seq 50); do
    [ "$(wc -l < "$work/tray.out")" -gt "$before" ] && break
    sleep 0.1
  done
  tail -n 1 "$work/tray.out" | grep -qx "clicked $1" || fail "the tray has no item '$1': $(tail -n 1 "$work/tray.out")"
}
main_window() {  # the program's visible window of the main window's size, if there is one
  local w
  for w in $(xdotool search --onlyvisible --pid "$app_pid" --name '^Pravik$' 2>/dev/null); do
    [ "$(xdotool getwindowgeometry "$w" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')" -ge 1000 ] && { echo "$w"; return 0; }
  done
  return 1
}
wait_main_shown() {
  for _ in $(seq 100); do main_window > /dev/null && return 0; sleep 0.1; done
  fail "the main window did not show ($1)"
}
wait_main_hidden() {
  for _ in $(seq 100); do main_window > /dev/null || return 0; sleep 0.1; done
  fail "the main window did not go away ($1)"
}
# The window's frame, top and bottom edges, as the window manager shows it.
frame_edges() {
  local w=$1
  xwininfo -id "$w" -frame | awk '/Absolute upper-left Y/ {y=$NF} /Height/ {h=$NF} END {print y, y + h}'
}
close_main() {
  local w
  w=$(main_window) || fail "no main window to close"
  xdotool windowactivate --sync "$w" >/dev/null 2>&1 || true
  xdotool key alt+F4
  wait_main_hidden "$1"
}
told_count() { grep -c "Told the user in" "$work/app.log" || true; }

# 1. The tray menu, read back as the desktop's panel reads it.
start_host
start_program
echo "?menu" >&7
for _ in $(seq 50); do grep -q '^menu ' "$work/tray.out" && break; sleep 0.1; done
menu=$(grep '^menu ' "$work/tray.out" | tail -n 1)
echo "$menu"
case "$menu" in
  "menu Pravik v1.0.0 | Open Pravik | -"*) ;;
  *) fail "the tray menu does not start with the version and Open Pravik: $menu" ;;
esac
case "$menu" in *"Settings…"*"Send feedback…"*"Check for updates…"*) ;; *) fail "the menu's ellipses: $menu" ;; esac
case "$menu" in *"..."*) fail "the tray menu writes an ellipsis as three dots: $menu" ;; esac

# 2. The window opens at the kept place, moved up so that its frame ends inside the screen.
wait_main_shown "the start"
sleep 1
read -r top bottom < <(frame_edges "$(main_window)")
echo "started at top $top, bottom $bottom"
[ "$top" -ge 0 ] && [ "$bottom" -le "$work_bottom" ] || fail "the window started past the work area: top $top, bottom $bottom"

# 3. Open Pravik shows the window; its first close is told once, in a window while no notification
# service runs; the notice's OK puts it away.
tray "Open Pravik"
wait_main_shown "Open Pravik"
close_main "the first close"
for _ in $(seq 50); do [ "$(told_count)" -ge 1 ] && break; sleep 0.1; done
grep -q "Told the user in a window that Pravik keeps running" "$work/app.log" || fail "the first close was not told"
notice=""
for _ in $(seq 50); do
  notice=$(xdotool search --onlyvisible --pid "$app_pid" --name '^Pravik$' 2>/dev/null | head -n 1) && [ -n "$notice" ] && break
  sleep 0.1
done
[ -n "$notice" ] || fail "the close notice's window did not show"
import -window root "$shots/main-window-close-notice.png" 2>/dev/null || true
xdotool windowactivate --sync "$notice" >/dev/null 2>&1 || true
xdotool key Return
for _ in $(seq 50); do xdotool search --onlyvisible --pid "$app_pid" --name '^Pravik$' >/dev/null 2>&1 || break; sleep 0.1; done
xdotool search --onlyvisible --pid "$app_pid" --name '^Pravik$' >/dev/null 2>&1 && fail "the notice's OK did not put it away"

# 4. A window left with its bottom below the screen's edge comes back inside it.
tray "Open Pravik"
wait_main_shown "Open Pravik again"
w=$(main_window)
xdotool windowsize --sync "$w" 1400 866 >/dev/null 2>&1 || true
xdotool windowmove --sync "$w" 10 238 >/dev/null 2>&1 || true
sleep 1
read -r top bottom < <(frame_edges "$w")
echo "left at top $top, bottom $bottom"
[ "$bottom" -gt 1080 ] || fail "the window could not be left past the screen's edge (bottom $bottom)"
close_main "the second close"
sleep 1
[ "$(told_count)" = 1 ] || fail "the second close was told again"
tray "Open Pravik"
wait_main_shown "Open Pravik after a close"
w=$(main_window)
sleep 1
read -r top bottom < <(frame_edges "$w")
echo "shown again at top $top, bottom $bottom"
[ "$top" -ge 0 ] && [ "$bottom" -le "$work_bottom" ] || fail "the window came back past the work area: top $top, bottom $bottom"
import -window root "$shots/main-window-shown-again.png" 2>/dev/null || true
close_main "the third close"
tray "Settings…"
wait_main_shown "Settings…"
read -r top bottom < <(frame_edges "$(main_window)")
[ "$bottom" -le "$work_bottom" ] || fail "Settings… showed the window past the work area: bottom $bottom"
stop_program

# 5. A new installation on a desktop with a notification service: the first close is told as a
# notification, and no window of the program shows for it.
kill "$host_pid" 2>/dev/null || true
exec 7>&-
rm -f "$data/close-notice-given"
start_host --notices
start_program
tray "Open Pravik"
wait_main_shown "Open Pravik with a notification service"
close_main "the close with a notification service"
for _ in $(seq 50); do grep -q '^notice ' "$work/tray.out" && break; sleep 0.1; done
grep -qx "notice Pravik is still running: Its shortcuts keep working while the window is closed. Open Pravik again or quit it from its icon in the tray." "$work/tray.out" ||
  fail "no notification said that Pravik keeps running: $(grep '^notice' "$work/tray.out" || true)"
sleep 1
xdotool search --onlyvisible --pid "$app_pid" --name '^Pravik$' >/dev/null 2>&1 && fail "a window showed beside the notification"
stop_program
echo "main window e2e: passed"
