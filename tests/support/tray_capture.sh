# Steps shared by the capture tests that drive the program from its tray on a Wayland desktop:
# a tray host that reads the labels of the menu items to click from fd 7 and answers in
# $work/tray.out, the program started hidden beside it, and the picture clips of its history.
# Needs $work, $data and a `fail` of the test's own; sets tray_pid and app_pid.

wait_for() {  # $1: what, $2: tenths of a second, then the test command
  local what=$1 tenths=$2
  shift 2
  for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
  fail "$what"
}

clips() { sqlite3 "$data/history.db" "SELECT COUNT(*) FROM clips WHERE kind = 'image'" 2>/dev/null || echo 0; }
clips_at_least() { [ "$(clips)" -ge "$1" ]; }

start_tray_host() {  # $1: the tray host program
  mkfifo "$work/tray.in"
  "$1" <"$work/tray.in" >"$work/tray.out" 2>&1 &
  tray_pid=$!
  exec 7>"$work/tray.in"
  wait_for "the tray host did not start" 50 grep -q watching "$work/tray.out"
}

# $1: the program; $2: the command that is true once a text is in its log.
start_in_tray() {
  local program=$1 in_log=$2
  "$program" --start-hidden --debug >"$work/app.log" 2>&1 &
  app_pid=$!
  wait_for "the program did not get ready" 300 "$in_log" "speech engine's manager are ready"
  wait_for "the tray icon did not register with the tray host" 100 grep -q '^item' "$work/tray.out"
}

# Sets size ("WxH") and variety (how many different byte values its rows hold: a plain background
# has two or three) of the newest picture clip; fails the test where there is none or it is no PNG.
newest_picture() {
  local picture
  wait_for "the screenshot did not reach the clipboard history" 200 clips_at_least 1
  picture=$(sqlite3 "$data/history.db" "SELECT image_path FROM clips WHERE kind = 'image' ORDER BY id DESC LIMIT 1")
  case $picture in /*) ;; *) picture="$data/$picture" ;; esac
  [ -f "$picture" ] || fail "the history's picture $picture is not there"
  read -r size variety < <(python3 -c '
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
w, h = struct.unpack(">II", data[16:24])
at, idat = 8, b""
while at < len(data):
    n, = struct.unpack(">I", data[at:at + 4])
    if data[at + 4:at + 8] == b"IDAT":
        idat += data[at + 8:at + 8 + n]
    at += 12 + n
print(f"{w}x{h}", len(set(zlib.decompress(idat))))' "$picture") || fail "the history's picture is not a PNG"
}

# After the stop of a recording of about 10 s over the speech in $work/speech.wav. $1: the command
# that is true once a text is in the program's log; $2: the screen's size ("WxH"); $3: the words
# spoken. The newest video ($video, its ffprobe lines in $probe) must be H.264 at that size and
# 8.5-12 s long, with a transcript beside it that holds at least 4 of the words.
check_recording() {
  local in_log=$1 size=$2 words=$3 seconds transcript heard=0 w
  wait_for "the finished-recording card did not show" 300 "$in_log" "The finished-recording card shows"
  video=$(find "$HOME" -name '*.mp4' -newer "$work/speech.wav" -not -path '*/.agent/*' | grep -v '/media/' | head -1)
  [ -n "$video" ] || fail "no recording was written"
  probe=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -show_entries \
    format=duration -of default=noprint_wrappers=1 "$video") || fail "ffprobe cannot read $video"
  grep -q '^codec_name=h264' <<<"$probe" || fail "the recording is not an H.264 video: $probe"
  [ "$(grep '^width=' <<<"$probe" | cut -d= -f2)x$(grep '^height=' <<<"$probe" | cut -d= -f2)" = "$size" ] ||
    fail "the recording is not of the screen's size $size: $probe"
  seconds=$(grep '^duration=' <<<"$probe" | cut -d= -f2)
  python3 -c 'import sys; sys.exit(0 if 8.5 <= float(sys.argv[1]) <= 12 else 1)' "$seconds" ||
    fail "10 s of recording made $seconds s of video"
  transcript="${video%.mp4}.transcript.txt"
  wait_for "no transcript was written beside $video" 600 test -s "$transcript"
  for w in $words; do grep -qiw "$w" "$transcript" && heard=$((heard + 1)); done
  [ "$heard" -ge 4 ] || fail "the transcript has $heard of the words spoken: $(cat "$transcript")"
}
