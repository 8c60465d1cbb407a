#!/usr/bin/env bash
# The recorder reading a desktop's screen stream as a Wayland desktop's portal hands it out: a
# private PipeWire daemon with its session manager, a moving test picture published as a video
# source node, and the recorder given a connection to the daemon as its descriptor 3 and the node's
# number. The recordings must be H.264 at the stream's size (or the area asked for), as long as
# recorded even when the stream sends few pictures, without the paused stretch, and a node that is
# not there must be refused with a sentence.
# Usage: recorder_stream_e2e.sh SCREEN_RECORDER
set -euo pipefail
. "$(dirname "$0")/../support/e2e.sh"
. "$(dirname "$0")/../support/portal_desktop.sh"
[ -n "${PRAVIK_E2E_TRACE:-}" ] && set -x
recorder=$(realpath "$1")
e2e_work rec-stream "${2:-}" "${3:-}"
e2e_end_at_exit
if ! inside; then
  status=0
  dbus-run-session -- "$0" "$recorder" inside "$work" || status=$?
  exit "$status"
fi
e2e_end_more() { stop_portal_desktop; }
e2e_fail_more() {
  local f
  for f in "$work"/*.err; do [ -f "$f" ] && { echo "--- $f:"; tail -n 20 "$f"; }; done
}
e2e_home
e2e_make_home
unset DISPLAY WAYLAND_DISPLAY PIPEWIRE_REMOTE
start_pipewire "$work" || fail "PipeWire did not start"

# A test picture (a ball moving over black) as a screen-cast node of WIDTH x HEIGHT at RATE a second.
start_source() {  # $1: width, $2: height, $3: rate
  start_test_picture "$work" pravik-test-screen "$1" "$2" "$3" || fail "the test picture did not appear as a PipeWire node"
}

# Runs the recorder with a connection to the daemon as descriptor 3; the commands come from $1,
# one "word seconds" a line: the word is written, then the seconds are waited.
record() {  # $1: name, $2: commands, then the recorder's own flags
  local name=$1 script=$2
  shift 2
  python3 - "$work/$name" "$script" "$recorder" record --out "$work/$name.mp4" --no-mic --armed \
    --pipewire-fd 3 "$@" <<'EOF'
import os, socket, subprocess, sys, time
base, script, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
s = socket.socket(socket.AF_UNIX)
s.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
if s.fileno() != 3:
    os.dup2(s.fileno(), 3)
    s.close()
else:
    s.detach()
with open(base + ".out", "w") as out, open(base + ".err", "w") as err:
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out, stderr=err, pass_fds=(3,), text=True)
    os.close(3)
    for line in script.strip().splitlines():
        word, wait = line.split()
        try:
            p.stdin.write(word + "\n")
            p.stdin.flush()
        except BrokenPipeError:
            break
        time.sleep(float(wait))
    try:
        p.stdin.close()
    except BrokenPipeError:
        pass
    sys.exit(p.wait(timeout=60))
EOF
}
probe() {  # $1: name; "WIDTHxHEIGHT codec frames seconds"
  ffprobe -v error -select_streams v:0 -count_frames \
    -show_entries stream=codec_name,width,height,nb_read_frames -show_entries format=duration \
    -of default=noprint_wrappers=1 "$work/$1.mp4" | python3 -c '
import sys
v = dict(l.strip().split("=", 1) for l in sys.stdin if "=" in l)
print("%sx%s %s %s %.2f" % (v["width"], v["height"], v["codec_name"], v["nb_read_frames"], float(v["duration"])))'
}
between() { python3 -c 'import sys; a, lo, hi = map(float, sys.argv[1:]); sys.exit(0 if lo <= a <= hi else 1)' "$@"; }

# --- The whole stream, at its size, as long as it was recorded.
start_source 1280 800 30
record whole "go 4
stop 0" --pipewire-node "$node" || fail "the recording of the whole stream failed"
grep -q '"event":"stopped"' "$work/whole.out" || fail "the recorder did not say it stopped"
read -r size codec frames seconds < <(probe whole)
[ "$size $codec" = "1280x800 h264" ] || fail "the whole stream was recorded as $size $codec"
between "$seconds" 3.3 5 || fail "4 s of recording made $seconds s of video"

# --- An area of the stream is the size asked for. (A desktop's cast has one reader: each recording
# gets a stream of its own.)
start_source 1280 800 30
record area "go 3
stop 0" --pipewire-node "$node" --rect 100,50,640,360 || fail "the recording of an area failed"
read -r size codec frames seconds < <(probe area)
[ "$size" = "640x360" ] || fail "the area was recorded as $size, not 640x360"

# --- Paused time is left out: 2 s, a pause of 2 s, 2 s more.
start_source 1280 800 30
record paused "go 2
pause 2
resume 2
stop 0" --pipewire-node "$node" || fail "the paused recording failed"
grep -q '"event":"paused"' "$work/paused.out" || fail "the recorder did not pause"
read -r size codec frames seconds < <(probe paused)
between "$seconds" 3.2 4.8 || fail "2 s + 2 s with a pause between made $seconds s of video"

# --- A stream that sends two pictures a second still makes a video of its length at 30 a second.
start_source 640 400 2
record sparse "go 4
stop 0" --pipewire-node "$node" || fail "the recording of a slow stream failed"
read -r size codec frames seconds < <(probe sparse)
between "$seconds" 3.3 5 || fail "4 s of a slow stream made $seconds s of video"
between "$frames" "$(python3 -c "print($seconds * 30 - 3)")" 1000 ||
  fail "a slow stream made $frames frames in $seconds s, not 30 a second"
stop_test_picture

# --- A node that is not there is refused with a sentence.
if record missing "stop 0" --pipewire-node 999999; then fail "a missing node was recorded"; fi
grep -q '"event":"error".*Could not record the screen' "$work/missing.out" ||
  fail "a missing node was not refused with a sentence: $(cat "$work/missing.out")"
[ ! -e "$work/missing.mp4" ] || fail "a missing node left a file behind"
echo "PASS"
