# The opening with_kwin.sh and with_mutter.sh share: a private runtime folder, ended with all it
# started, and the desktop portal of a headless compositor on the current session bus.
#   desktop_dir            the runtime folder (private), removed at exit
#   desktop_start NAME CMD...
#                          starts CMD in the background, its output in $desktop_dir/NAME.log, and
#                          keeps its pid to end at exit
#   has_owner NAME         true once NAME is on the session bus, asked without starting it
#   wait_compositor WHO LOG BUSNAME
#                          waits for $desktop_dir/wayland-test and BUSNAME; ends the run with LOG
#                          shown where the socket never comes
#   start_portal BACKEND BUSNAME NAME
#                          PipeWire, WirePlumber, the portal backend BACKEND (which takes BUSNAME,
#                          its output in NAME.log)
#                          and xdg-desktop-portal, and waits until the portal offers RemoteDesktop
desktop_dir=$(mktemp -d)
desktop_pids=()
desktop_cleanup() {
  for ((i = ${#desktop_pids[@]} - 1; i >= 0; i--)); do kill "${desktop_pids[$i]}" 2>/dev/null || true; done
  for p in "${desktop_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # The bus started the document portal, which mounts its files in the runtime folder.
  if mountpoint -q "$desktop_dir/doc" 2>/dev/null; then
    fusermount3 -u -z "$desktop_dir/doc" 2>/dev/null || fusermount -u -z "$desktop_dir/doc" 2>/dev/null ||
      umount -l "$desktop_dir/doc" || true
  fi
  rm -rf "$desktop_dir"
}
trap desktop_cleanup EXIT
chmod 700 "$desktop_dir"

desktop_start() {
  local log=$1
  shift
  "$@" >"$desktop_dir/$log.log" 2>&1 &
  desktop_pids+=($!)
}

has_owner() {  # a call to a missing name would make the bus start it
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner "$1" \
    2>/dev/null | grep -q true
}

wait_compositor() {
  for _ in $(seq 300); do [ -S "$desktop_dir/wayland-test" ] && has_owner "$3" && break; sleep 0.1; done
  if ! [ -S "$desktop_dir/wayland-test" ]; then
    echo "$1: the headless compositor did not start" >&2
    cat "$2" >&2 || true
    exit 1
  fi
}

start_portal() {
  desktop_start pipewire pipewire
  for _ in $(seq 100); do [ -S "$desktop_dir/pipewire-0" ] && break; sleep 0.1; done
  desktop_start wireplumber wireplumber
  desktop_start "$3" "$1"
  for _ in $(seq 300); do has_owner "$2" && break; sleep 0.1; done
  desktop_start portal /usr/libexec/xdg-desktop-portal -r
  for _ in $(seq 300); do has_owner org.freedesktop.portal.Desktop && break; sleep 0.1; done
  for _ in $(seq 300); do
    gdbus call --session -d org.freedesktop.portal.Desktop -o /org/freedesktop/portal/desktop \
      -m org.freedesktop.DBus.Properties.Get org.freedesktop.portal.RemoteDesktop version >/dev/null 2>&1 && break
    sleep 0.1
  done
}
