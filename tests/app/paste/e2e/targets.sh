# The paste tests' target programs on the X display, sourced after the support scripts (it uses
# `work` and `fail`): a target is a name and a command line where {out} stands for the file the
# target writes what arrived to, {title} for its window's title and {work} for a folder of its own.
#   start_target NAME COMMAND   starts it (target_pid; its output in $work/NAME.log), sets `out`,
#                               and brings its window to the front, ready for a paste
#   stop_target                 ends it
#   arrived                     the words that arrived: letters only, lower case (a terminal also
#                               receives the bytes the held shortcut sends)
#   end_if_failed PATTERN       ends the run when the array `failures` holds any: each of them,
#                               then the program's log lines that match PATTERN (any case)

start_target() {
  local name=$1 cmd=$2 title="pravik-target-$1"
  out="$work/$name.out"
  rm -f "$out"
  mkdir -p "$work/$name"
  cmd=${cmd//\{out\}/$out}
  cmd=${cmd//\{title\}/$title}
  cmd=${cmd//\{work\}/$work/$name}
  bash -c "exec $cmd" >"$work/$name.log" 2>&1 &
  target_pid=$!
  local w=""
  for _ in $(seq 300); do
    w=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -1 || true)
    [ -n "$w" ] && break
    sleep 0.1
  done
  [ -n "$w" ] || { cat "$work/$name.log" >&2; fail "$name: its window did not show"; }
  sleep 1.5 # the application finishes starting (a terminal starts its program)
  local front=""
  for _ in $(seq 50); do
    xdotool windowactivate --sync "$w" 2>/dev/null || true
    front=$(xdotool getactivewindow 2>/dev/null || true)
    [ "$front" = "$w" ] && break
    sleep 0.1
  done
  [ "$front" = "$w" ] || fail "$name: its window did not come to the front"
  # A terminal is ready for a paste once a key typed into it reaches its program: the first key
  # after a start can take seconds on a loaded machine, longer than a paste is given to be read. A
  # digit, which the words read back leave out.
  if [[ $cmd == *read_terminal.sh* ]]; then
    local seen=""
    for _ in $(seq 60); do
      xdotool type 1 2>/dev/null || true
      for _ in $(seq 10); do grep -q 1 "$out" 2>/dev/null && seen=1 && break; sleep 0.1; done
      [ -n "$seen" ] && break
    done
    [ -n "$seen" ] || fail "$name: a key typed into it did not reach its program"
  fi
  sleep 0.3
}

stop_target() {
  kill "$target_pid" 2>/dev/null || true
  wait "$target_pid" 2>/dev/null || true
  target_pid=""
  sleep 0.5 # the window is gone before the next one comes to the front
}

arrived() { [ -f "$out" ] && LC_ALL=C tr -c 'a-zA-Z' ' ' <"$out" | tr 'A-Z' 'a-z' | xargs || true; }

end_if_failed() {
  [ "${#failures[@]}" -gt 0 ] || return 0
  printf 'FAIL: %s\n' "${failures[@]}" >&2
  echo "--- the program's log:" >&2
  grep -i "$1" "$work/app.log" | tail -n 60 >&2
  exit 1
}
