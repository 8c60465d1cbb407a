#!/usr/bin/env bash
# What Home tells a user about the dictation key, read from the real program's window through the
# accessibility tree, on two desktops. Under Xvfb with openbox the key library hears the keys, and
# Home says to press them. Under headless GNOME (mutter with Xwayland, the desktop portal on the
# test's own session bus, no readable /dev/input) nothing can hear a key: the portal lists global
# shortcuts but opens no session for them, so Home must name no keys and say instead how GNOME's
# Settings give 'pravik --toggle-transcription' a key. Under openbox with the desktop's own shortcuts
# in use and another program holding the dictation key before Pravik starts, the X server refuses
# the grab, and Home says the keys are taken and to choose others.
# Usage: home_key_e2e.sh PRAVIK x11|x11-taken|gnome
#   PRAVIK_E2E_SHOT=FOLDER keeps a picture of Home.
set -euo pipefail
. "$(dirname "$0")/../../../support/e2e.sh"
pravik=$1
desktop=$2
here=$(cd "$(dirname "$0")" && pwd)
support=$(cd "$here/../../../support" && pwd)
app_pid=""
wm_pid=""
holder_pid=""
e2e_work "home-key-$desktop" "${3:-}" "${4:-}"
e2e_end_at_exit app_pid holder_pid wm_pid
desktop_run=${XDG_RUNTIME_DIR:-}
e2e_home
if ! inside; then
  e2e_make_home
  # A finished set-up: the main window opens on Home.
  keyboard=""
  [ "$desktop" = x11-taken ] && keyboard=',"keyboard_implementation":"shell_shortcuts"'
  echo '{"settings":{"selected_model":"pravik-demo-en","onboarding_completed":true'"$keyboard"'}}' >"$data/settings_store.json"
  status=0
  case $desktop in
    x11 | x11-taken)
      (unset WAYLAND_DISPLAY XDG_SESSION_TYPE XDG_CURRENT_DESKTOP
       PRAVIK_XVFB_SCREEN=1280x800x24 dbus-run-session -- "$here/../../../shell/with_xvfb.sh" "$0" "$pravik" "$desktop" inside \
         "$work") || status=$?
      ;;
    gnome)
      dbus-run-session -- "$here/../../../platform/wayland/with_mutter.sh" "$0" "$pravik" gnome inside "$work" ||
        status=$?
      ;;
    *) fail "no desktop '$desktop'" ;;
  esac
  exit "$status"
fi

# The compositor's runtime folder stays the session's.
[ "$desktop" = gnome ] && export XDG_RUNTIME_DIR=$desktop_run
if [ "$desktop" != gnome ]; then
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
fi
if [ "$desktop" = x11-taken ]; then
  # Another program takes the dictation key (Ctrl Alt Space) first.
  /usr/bin/python3 "$support/hold_keys.py" ctrl+alt space >"$work/holder.out" 2>&1 &
  holder_pid=$!
  for _ in $(seq 100); do grep -q '^held$' "$work/holder.out" && break; sleep 0.1; done
  grep -q '^held$' "$work/holder.out" || fail "the other program did not take the keys: $(cat "$work/holder.out")"
fi
# As a GNOME session starts it: no toolkit backend named.
env -u GDK_BACKEND "$pravik" --no-tray >"$work/app.log" 2>&1 &
app_pid=$!
wait_for_start 300 || fail "the program did not get ready with its shortcuts"

# Home's welcome line: the texts between its title and its totals.
welcome() {
  /usr/bin/python3 "$support/page_text.py" pravik 2>/dev/null | sed -n '/^Welcome to Pravik$/,/^Words dictated$/p' |
    grep -v '^Welcome to Pravik$' | tr -d '\n' || true
}
line=""
for _ in $(seq 300); do
  line=$(welcome)
  case $line in *"and speak"* | *"on this desktop"*) break ;; esac
  sleep 0.2
done
echo "Home says: $line"
if [ -n "${PRAVIK_E2E_SHOT:-}" ]; then
  sleep 1  # the text is in the tree a moment before it is drawn
  if [ "$desktop" = gnome ]; then
    /usr/bin/python3 "$support/mutter_screenshot.py" "$PRAVIK_E2E_SHOT/home-$desktop.png" "$MUTTER_RUNTIME_DIR" || true
  else
    import -window root "$PRAVIK_E2E_SHOT/home-$desktop.png" || true
  fi
fi
case $desktop in
  x11)
    case $line in
      *"Press CtrlAltSpace and speak; your words are typed where your cursor is."*) ;;
      *) fail "Home does not tell to press the dictation key: '$line'" ;;
    esac
    ;;
  x11-taken)
    case $line in
      *"Pravik couldn’t take CtrlAltSpace: another program may hold them. Choose other keys in Settings, then press them and speak."*) ;;
      *) fail "Home does not say that another program holds the dictation key: '$line'" ;;
    esac
    grep -q "another program already uses these keys" "$work/app.log" ||
      fail "the program did not find the dictation key taken"
    ;;
  gnome)
    case $line in
      *"Pravik can’t listen for keys on this desktop. To dictate, open Settings › Keyboard › View and Customize Shortcuts › Custom Shortcuts"*"'pravik --toggle-transcription'"*) ;;
      *) fail "Home does not say how GNOME gives the dictation a key: '$line'" ;;
    esac
    case $line in *Ctrl*Space*) fail "Home names keys nothing hears: '$line'" ;; esac
    grep -q "The desktop portal lists global shortcuts but opens no session for them" "$work/app.log" ||
      fail "the program did not find that the portal opens no shortcuts session"
    ;;
esac
echo "PASS: Home tells the truth about the dictation key on $desktop"
