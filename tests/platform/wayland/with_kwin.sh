#!/usr/bin/env bash
# Runs a command as a client of a private headless KDE Plasma compositor (KWin's virtual backend)
# with the desktop portal of that desktop on the current session bus: PipeWire and WirePlumber,
# xdg-desktop-portal-kde and xdg-desktop-portal. Run it under dbus-run-session. The command finds
# WAYLAND_DISPLAY (a full path), XDG_CURRENT_DESKTOP=KDE and the compositor's runtime folder in
# KWIN_RUNTIME_DIR.
# The packaged compositor carries file capabilities that a container may refuse to exec, and its Qt
# platform plugin loads only in a program named kwin_wayland: a plain copy of that name runs here.
set -euo pipefail
. "$(dirname "$0")/desktop_session.sh"
dir=$desktop_dir
mkdir "$dir/bin"
cp "$(command -v kwin_wayland)" "$dir/bin/kwin_wayland"
export XDG_RUNTIME_DIR="$dir" XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland GDK_BACKEND=wayland \
  QT_QPA_PLATFORM=wayland
unset DISPLAY WAYLAND_DISPLAY NO_AT_BRIDGE
desktop_start kwin "$dir/bin/kwin_wayland" --virtual --no-lockscreen --socket wayland-test --width 1280 --height 800
echo "${desktop_pids[-1]}" >"$dir/kwin.pid"
wait_compositor with_kwin "$dir/kwin.log" org.kde.KWin
export WAYLAND_DISPLAY="$dir/wayland-test"
# A service the bus starts on demand gets the compositor too.
dbus-update-activation-environment WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
  GDK_BACKEND QT_QPA_PLATFORM
kde_backend=$(find /usr/lib /usr/libexec -name xdg-desktop-portal-kde -type f 2>/dev/null | head -1)
[ -n "$kde_backend" ] || { echo "with_kwin: xdg-desktop-portal-kde is not installed" >&2; exit 1; }
start_portal "$kde_backend" org.freedesktop.impl.portal.desktop.kde portal-kde
export KWIN_RUNTIME_DIR="$dir"
"$@"
