#!/usr/bin/env bash
# Runs a command as a client of a private headless KDE Plasma compositor (KWin's virtual backend)
# with the desktop portal of that desktop on the current session bus: PipeWire and WirePlumber,
# xdg-desktop-portal-kde and xdg-desktop-portal. Run it under dbus-run-session. The command finds
# WAYLAND_DISPLAY (a full path), XDG_CURRENT_DESKTOP=KDE and the compositor's runtime folder in
# KWIN_RUNTIME_DIR.
# The packaged compositor carries file capabilities that a container may refuse to exec, and its Qt
# platform plugin loads only in a program named kwin_wayland: a plain copy of that name runs here.
set -euo pipefail
dir=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if mountpoint -q "$dir/doc" 2>/dev/null; then
    fusermount3 -u -z "$dir/doc" 2>/dev/null || fusermount -u -z "$dir/doc" 2>/dev/null || umount -l "$dir/doc" || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
chmod 700 "$dir"
mkdir "$dir/bin"
cp "$(command -v kwin_wayland)" "$dir/bin/kwin_wayland"
export XDG_RUNTIME_DIR="$dir" XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland GDK_BACKEND=wayland \
  QT_QPA_PLATFORM=wayland
unset DISPLAY WAYLAND_DISPLAY NO_AT_BRIDGE
"$dir/bin/kwin_wayland" --virtual --no-lockscreen --socket wayland-test --width 1280 --height 800 \
  >"$dir/kwin.log" 2>&1 &
pids+=($!)
echo "$!" >"$dir/kwin.pid"
has_owner() {  # asked without starting it: a call to a missing name would make the bus start it
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner "$1" \
    2>/dev/null | grep -q true
}
for _ in $(seq 300); do [ -S "$dir/wayland-test" ] && has_owner org.kde.KWin && break; sleep 0.1; done
if ! [ -S "$dir/wayland-test" ]; then
  echo "with_kwin: the headless compositor did not start" >&2
  cat "$dir/kwin.log" >&2 || true
  exit 1
fi
export WAYLAND_DISPLAY="$dir/wayland-test"
# A service the bus starts on demand gets the compositor too.
dbus-update-activation-environment WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
  GDK_BACKEND QT_QPA_PLATFORM
pipewire >"$dir/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$dir/pipewire-0" ] && break; sleep 0.1; done
wireplumber >"$dir/wireplumber.log" 2>&1 &
pids+=($!)
kde_backend=$(find /usr/lib /usr/libexec -name xdg-desktop-portal-kde -type f 2>/dev/null | head -1)
[ -n "$kde_backend" ] || { echo "with_kwin: xdg-desktop-portal-kde is not installed" >&2; exit 1; }
"$kde_backend" >"$dir/portal-kde.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do has_owner org.freedesktop.impl.portal.desktop.kde && break; sleep 0.1; done
/usr/libexec/xdg-desktop-portal -r >"$dir/portal.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do has_owner org.freedesktop.portal.Desktop && break; sleep 0.1; done
for _ in $(seq 300); do
  gdbus call --session -d org.freedesktop.portal.Desktop -o /org/freedesktop/portal/desktop \
    -m org.freedesktop.DBus.Properties.Get org.freedesktop.portal.RemoteDesktop version >/dev/null 2>&1 && break
  sleep 0.1
done
export KWIN_RUNTIME_DIR="$dir"
"$@"
