# The desktop portal of a headless sway, sourced by tests that run inside with_sway.sh on a session
# bus of their own: a PipeWire daemon and its session manager in the test's runtime folder, the
# wlroots portal backend (its chooser set to take the only output without a dialog) and the portal
# itself. start_portal_desktop WORK starts them and waits until the portal offers Screenshot and
# ScreenCast; stop_portal_desktop ends what it started. XDG_RUNTIME_DIR must be the test's own.
# (The wlroots backend casts only from a compositor that renders on a GPU: a test without one
# records through the stand-in of tests/app/capture/e2e/cast_portal.py.)

portal_pids=()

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

stop_portal_desktop() {
  local p
  for p in "${portal_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${portal_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  portal_pids=()
}
