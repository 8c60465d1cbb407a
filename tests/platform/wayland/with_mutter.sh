#!/usr/bin/env bash
# Runs a command as a client of a private headless GNOME compositor (mutter, no X11) with the
# desktop portal of that desktop on the current session bus: PipeWire and WirePlumber,
# xdg-desktop-portal-gnome and xdg-desktop-portal. Run it under dbus-run-session. The command finds
# WAYLAND_DISPLAY (a full path), XDG_CURRENT_DESKTOP=GNOME and the compositor's runtime folder in
# MUTTER_RUNTIME_DIR.
set -euo pipefail
. "$(dirname "$0")/desktop_session.sh"
dir=$desktop_dir
export XDG_RUNTIME_DIR="$dir" XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland GDK_BACKEND=wayland
unset DISPLAY WAYLAND_DISPLAY NO_AT_BRIDGE
desktop_start mutter mutter --wayland --headless --no-x11 --virtual-monitor 1280x800 --wayland-display wayland-test
wait_compositor with_mutter "$dir/mutter.log" org.gnome.Mutter.RemoteDesktop
export WAYLAND_DISPLAY="$dir/wayland-test"
# A service the bus starts on demand gets the compositor too.
dbus-update-activation-environment WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP XDG_SESSION_TYPE GDK_BACKEND
start_portal /usr/libexec/xdg-desktop-portal-gnome org.freedesktop.impl.portal.desktop.gnome portal-gnome
export MUTTER_RUNTIME_DIR="$dir"
"$@"
