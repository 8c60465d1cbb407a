#!/usr/bin/env bash
# Runs a command as a client of a private headless GNOME compositor (mutter, no X11) with the
# desktop portal of that desktop on the current session bus: PipeWire and WirePlumber,
# xdg-desktop-portal-gnome and xdg-desktop-portal. Run it under dbus-run-session. The command finds
# WAYLAND_DISPLAY (a full path), XDG_CURRENT_DESKTOP=GNOME and the compositor's runtime folder in
# MUTTER_RUNTIME_DIR.
set -euo pipefail
dir=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # The bus started the document portal, which mounts its files in the runtime folder.
  if mountpoint -q "$dir/doc" 2>/dev/null; then
    fusermount3 -u -z "$dir/doc" 2>/dev/null || fusermount -u -z "$dir/doc" 2>/dev/null || umount -l "$dir/doc" || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
chmod 700 "$dir"
export XDG_RUNTIME_DIR="$dir" XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland GDK_BACKEND=wayland
unset DISPLAY WAYLAND_DISPLAY NO_AT_BRIDGE
mutter --wayland --headless --no-x11 --virtual-monitor 1280x800 --wayland-display wayland-test >"$dir/mutter.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  [ -S "$dir/wayland-test" ] &&
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner \
      org.gnome.Mutter.RemoteDesktop 2>/dev/null | grep -q true && break
  sleep 0.1
done
if ! [ -S "$dir/wayland-test" ]; then
  echo "with_mutter: the headless compositor did not start" >&2
  cat "$dir/mutter.log" >&2 || true
  exit 1
fi
export WAYLAND_DISPLAY="$dir/wayland-test"
# A service the bus starts on demand gets the compositor too.
dbus-update-activation-environment WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP XDG_SESSION_TYPE GDK_BACKEND
# Asked without starting it: a call to a missing name would make the bus start it.
has_owner() {
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner "$1" \
    2>/dev/null | grep -q true
}
pipewire >"$dir/pipewire.log" 2>&1 &
pids+=($!)
wireplumber >"$dir/wireplumber.log" 2>&1 &
pids+=($!)
/usr/libexec/xdg-desktop-portal-gnome >"$dir/portal-gnome.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do has_owner org.freedesktop.impl.portal.desktop.gnome && break; sleep 0.1; done
/usr/libexec/xdg-desktop-portal >"$dir/portal.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do has_owner org.freedesktop.portal.Desktop && break; sleep 0.1; done
for _ in $(seq 300); do
  gdbus call --session -d org.freedesktop.portal.Desktop -o /org/freedesktop/portal/desktop \
    -m org.freedesktop.DBus.Properties.Get org.freedesktop.portal.RemoteDesktop version >/dev/null 2>&1 && break
  sleep 0.1
done
export MUTTER_RUNTIME_DIR="$dir"
"$@"
