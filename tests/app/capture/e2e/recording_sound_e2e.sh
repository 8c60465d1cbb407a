#!/usr/bin/env bash
# A screen recording's sound as a user meets it: the record key starts a take of the screen, speech
# (espeak-ng, words of the demo model's list) plays into the microphone three seconds in, the key
# again stops it. The video's sound must hold the whole clip where it was played (found by
# cross-correlation, with its first half second there too), and the transcript must hold the
# sentence with at most one word wrong, stamped where the speech is, not at the take's start.
# The microphone sends nothing while quiet, so the speech is sound after silence.
# Usage: recording_sound_e2e.sh PRAVIK_EXECUTABLE TRAY_HOST
idle_mic=1
. "$(dirname "$0")/capture_env.sh"
here=$(cd "$(dirname "$0")" && pwd)
recorder="$(dirname "$pravik")/screen-recorder"
ffmpeg -v error -y -i "$work/speech.wav" -ar 16000 -ac 1 -c:a pcm_s16le "$work/clip.wav"

front_terminal
xdotool key super+shift+5
wait_for "the record key did not show the chooser" 150 chooser_visible
sleep 1
xdotool key space
sleep 0.3
xdotool key Return
# The take's start as near as the log tells it: looked for every 20 ms.
for _ in $(seq 1000); do in_log ": recording started" && break; sleep 0.02; done
in_log ": recording started" || fail "the recording did not start"
started=$(date +%s%N)
sleep 3
played=$(date +%s%N)
paplay "$work/speech.wav"
sleep 1.5
xdotool key super+shift+5
wait_for "the finished-recording card did not show" 300 in_log "The finished-recording card shows"
video=$(find "$HOME" -name '*.mp4' -newer "$work/speech.wav" -not -path '*/.agent/*' | grep -v '/media/' | head -1)
[ -n "$video" ] || fail "no recording was written"

# --- The sound track holds the whole clip, where it was played.
"$recorder" audio --in "$video" --out "$work/track.wav" </dev/null >"$work/audio.out" 2>&1 ||
  fail "the recorder could not extract the sound: $(cat "$work/audio.out")"
expected=$(awk -v a="$started" -v b="$played" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
figures=$(python3 "$here/../../../support/sound_offset.py" "$work/track.wav" "$work/clip.wav" "$expected") ||
  fail "the recording's sound does not hold the whole clip: $figures"
echo "sound: $figures" >&2
at=$(sed -n 's/^clip at \([0-9.]*\) s.*/\1/p' <<<"$figures")
awk -v at="$at" -v e="$expected" 'BEGIN { exit !(at > e - 0.3 && at < e + 0.5) }' ||
  fail "the clip is at $at s of the recording, played at $expected s"

# --- The transcript holds the sentence, at most one word wrong, at the time it was said.
transcript="${video%.mp4}.transcript.txt"
wait_for "no transcript was written beside $video" 600 test -s "$transcript"
echo "transcript: $(cat "$transcript")" >&2
python3 - "$transcript" "$words" "$at" <<'PY' || fail "the transcript is not the sentence said: $(cat "$transcript")"
import re, sys
lines = open(sys.argv[1]).read().splitlines()
said, spoken_at = sys.argv[2].split(), float(sys.argv[3])
heard = [w for line in lines for w in re.sub(r"^\[[0-9:.]+\] ", "", line).lower().split()]
heard = [re.sub(r"[^a-z']", "", w) for w in heard]
heard = [w for w in heard if w]
# Word edits between what was said and what was heard.
d = list(range(len(heard) + 1))
for i, s in enumerate(said, 1):
    prev, d[0] = d[0], i
    for j, h in enumerate(heard, 1):
        prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (s != h))
m = re.match(r"^\[(\d+):(\d\d)\.(\d)\]", lines[0]) if lines else None
first = int(m.group(1)) * 60 + int(m.group(2)) + int(m.group(3)) / 10 if m else -1
print("words wrong: %d of %d; first line at %.1f s, speech at %.2f s" % (d[-1], len(said), first, spoken_at),
      file=sys.stderr)
sys.exit(0 if d[-1] <= 1 and spoken_at - 1.0 <= first <= spoken_at + 0.5 else 1)
PY
echo "PASS: $(basename "$video"): $figures"
