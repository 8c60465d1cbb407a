#!/usr/bin/env bash
# Runs a command as a client of a private headless sway (WLR_BACKENDS=headless). sway refuses to run
# as root, so under root it runs as the user nobody in a runtime folder of that user's. The
# compositor makes its output buffers and every keyboard's keymap in POSIX shared memory (/dev/shm):
# where the sway user cannot write there (a bare root file system), sway gets a private one, since
# without it every client with a keyboard is cut off when the first keymap cannot be sent.
set -euo pipefail
dir=$(mktemp -d)
trap 'kill "${sway_pid:-}" 2>/dev/null || true; wait "${sway_pid:-}" 2>/dev/null || true; rm -rf "$dir"' EXIT
chmod 700 "$dir"
runner=()
if [ "$(id -u)" = 0 ]; then
  chown nobody "$dir"
  runner=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
if ! "${runner[@]}" sh -c 'f=$(mktemp -p /dev/shm 2>/dev/null) && rm -f "$f"'; then
  if [ "$(id -u)" != 0 ]; then
    echo "with_sway: the compositor needs shared memory it can write (/dev/shm)" >&2
    exit 1
  fi
  runner=(unshare --mount --propagation private sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' sh
    "${runner[@]}")
fi
printf 'output HEADLESS-1 resolution 1280x800\nxwayland disable\n' >"$dir/config"
"${runner[@]}" env -i PATH="$PATH" HOME="$dir" XDG_RUNTIME_DIR="$dir" WLR_BACKENDS=headless \
  WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$dir/config" >"$dir/sway.log" 2>&1 &
sway_pid=$!
for _ in $(seq 200); do
  socket=$(find "$dir" -maxdepth 1 -name 'wayland-*' ! -name '*.lock' -printf '%f\n' 2>/dev/null | head -1)
  [ -n "$socket" ] && break
  sleep 0.1
done
if [ -z "${socket:-}" ]; then
  echo "with_sway: the headless compositor did not start" >&2
  cat "$dir/sway.log" >&2 || true
  exit 1
fi
export XDG_RUNTIME_DIR="$dir" WAYLAND_DISPLAY="$socket" GDK_BACKEND=wayland XDG_SESSION_TYPE=wayland
# Without a session bus there is no accessibility bus for the toolkit's bridge to reach.
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || export NO_AT_BRIDGE=1
unset DISPLAY
"$@"
