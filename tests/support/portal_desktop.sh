# The desktop portal of a headless sway, sourced by tests that run inside with_sway.sh on a session
# bus of their own: a PipeWire daemon and its session manager in the test's runtime folder, the
# wlroots portal backend (its chooser set to take the only output without a dialog) and the portal
# itself. start_portal_desktop WORK starts them and waits until the portal offers Screenshot and
# ScreenCast; stop_portal_desktop ends what it started. XDG_RUNTIME_DIR must be the test's own.
# (The wlroots backend casts only from a compositor that renders on a GPU: a test without one
# records through the stand-in of tests/app/capture/e2e/cast_portal.py.)
#   start_pipewire WORK         only the PipeWire daemon and its session manager
#   start_test_picture WORK NAME WIDTH HEIGHT RATE
#                               a moving test picture (a ball over black) of that size and rate a
#                               second, published as the video source node NAME as a desktop's
#                               screen cast is; its number in $node, its player's pid in
#                               $picture_pid (a second one ends the first); false where the node
#                               never appears
#   stop_test_picture           ends it (stop_portal_desktop does too)

portal_pids=()
picture_pid=""

portal_offers() {  # $1: interface; true once the portal answers with its version
  gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
    --method org.freedesktop.DBus.Properties.Get "org.freedesktop.portal.$1" version >/dev/null 2>&1
}

# A PipeWire daemon and its session manager in $XDG_RUNTIME_DIR.
start_pipewire() {
  local work=$1
  pipewire >"$work/pipewire.log" 2>&1 &
  portal_pids+=($!)
  for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
  [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] || { echo "portal_desktop: PipeWire did not start" >&2; cat "$work/pipewire.log" >&2; return 1; }
  wireplumber >"$work/wireplumber.log" 2>&1 &
  portal_pids+=($!)
}

start_portal_desktop() {
  local work=$1 output
  output=$(swaymsg -t get_outputs -r | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["name"])')
  export XDG_CURRENT_DESKTOP=sway XDG_CONFIG_HOME="$work/config"
  mkdir -p "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr"
  printf '[screencast]\nchooser_type=none\noutput_name=%s\n' "$output" \
    >"$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config"
  # The portal reaches the compositor and PipeWire by the same environment as the program.
  dbus-update-activation-environment WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP XDG_CONFIG_HOME \
    >/dev/null 2>&1 || true
  start_pipewire "$work" || return 1
  /usr/libexec/xdg-desktop-portal-wlr -l DEBUG >"$work/portal-wlr.log" 2>&1 &
  portal_pids+=($!)
  for _ in $(seq 100); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.impl.portal.desktop.wlr 2>/dev/null |
      grep -q true && break
    sleep 0.1
  done
  /usr/libexec/xdg-desktop-portal -r >"$work/portal.log" 2>&1 &
  portal_pids+=($!)
  for _ in $(seq 150); do portal_offers ScreenCast && portal_offers Screenshot && return 0; sleep 0.1; done
  echo "portal_desktop: the portal does not offer Screenshot and ScreenCast" >&2
  tail -n 20 "$work/portal.log" "$work/portal-wlr.log" >&2
  return 1
}

# The number of the PipeWire node named $1, once the daemon lists it (nothing before).
pipewire_node() {
  pw-dump 2>/dev/null | python3 -c '
import json, sys
for o in json.load(sys.stdin):
    if o.get("type") == "PipeWire:Interface:Node" and o["info"]["props"].get("node.name") == sys.argv[1]:
        print(o["id"])
        break' "$1"
}

start_test_picture() {
  local work=$1 name=$2
  stop_test_picture
  gst-launch-1.0 -q videotestsrc is-live=true pattern=ball ! \
    "video/x-raw,format=BGRx,width=$3,height=$4,framerate=$5/1" ! \
    pipewiresink mode=provide stream-properties="props,media.class=Video/Source,node.name=$name" \
    >"$work/source.log" 2>&1 &
  picture_pid=$!
  node=""
  for _ in $(seq 100); do node=$(pipewire_node "$name" || true) && [ -n "$node" ] && return 0; sleep 0.1; done
  return 1
}

stop_test_picture() {
  [ -n "$picture_pid" ] || return 0
  kill "$picture_pid" 2>/dev/null || true
  wait "$picture_pid" 2>/dev/null || true
  picture_pid=""
}

stop_portal_desktop() {
  local p
  stop_test_picture
  for p in "${portal_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${portal_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  portal_pids=()
}
