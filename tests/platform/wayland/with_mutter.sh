#!/usr/bin/env bash
# Runs a command as a client of a private headless GNOME compositor (mutter) with the desktop
# portal of that desktop on the current session bus: PipeWire and WirePlumber,
# xdg-desktop-portal-gnome and xdg-desktop-portal. Run it under dbus-run-session. The command finds
# WAYLAND_DISPLAY (a full path), XDG_CURRENT_DESKTOP=GNOME, GDK_BACKEND=wayland and the compositor's
# runtime folder in MUTTER_RUNTIME_DIR. As GNOME sessions do, mutter runs Xwayland beside it, whose
# display is in DISPLAY (with XAUTHORITY); with MUTTER_NO_X11=1 it runs none, and DISPLAY is unset.
set -euo pipefail
. "$(dirname "$0")/desktop_session.sh"
dir=$desktop_dir
export XDG_RUNTIME_DIR="$dir" XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland GDK_BACKEND=wayland
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY NO_AT_BRIDGE
x11=()
[ "${MUTTER_NO_X11:-0}" = 1 ] && x11=(--no-x11)
desktop_start mutter mutter --wayland --headless "${x11[@]}" --virtual-monitor 1280x800 --wayland-display wayland-test
wait_compositor with_mutter "$dir/mutter.log" org.gnome.Mutter.RemoteDesktop
export WAYLAND_DISPLAY="$dir/wayland-test"
if [ "${MUTTER_NO_X11:-0}" != 1 ]; then
  # mutter names the X display it chose in its log, and keeps the server's key beside its socket.
  for _ in $(seq 300); do grep -q "Using public X11 display" "$dir/mutter.log" && break; sleep 0.1; done
  DISPLAY=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$dir/mutter.log" | head -1)
  XAUTHORITY=$(find "$dir" -maxdepth 1 -name '.mutter-Xwaylandauth.*' | head -1)
  if [ -z "$DISPLAY" ] || [ -z "$XAUTHORITY" ]; then
    echo "with_mutter: mutter started no Xwayland" >&2
    cat "$dir/mutter.log" >&2
    exit 1
  fi
  export DISPLAY XAUTHORITY
  for _ in $(seq 300); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi
# A service the bus starts on demand gets the compositor too.
dbus-update-activation-environment WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP XDG_SESSION_TYPE GDK_BACKEND \
  ${DISPLAY:+DISPLAY XAUTHORITY}
start_portal /usr/libexec/xdg-desktop-portal-gnome org.freedesktop.impl.portal.desktop.gnome portal-gnome
export MUTTER_RUNTIME_DIR="$dir"
"$@"
