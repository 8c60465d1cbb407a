#!/bin/sh
# The program transcribes a spoken WAV file with a trained model placed in its models folder, and
# prints the transcript the family's reference wrote for that clip:
#   transcribe_file_test.sh PROGRAM MODEL.gguf CLIPS_DIR CLIP REFS.tsv
set -eu
program=$1 model=$2 clips=$3 clip=$4 refs=$5
expected=$(awk -F '\t' -v c="$clip" '$1 == c { print $2 }' "$refs")
[ -n "$expected" ] || { echo "no reference transcript of $clip in $refs"; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data/com.pravik.desktop/models"
cp "$model" "$home/data/com.pravik.desktop/models/trained-test.gguf"
# The reference heard the whole clip, its silence too: so does the program, with voice activity
# detection turned off.
echo '{"settings":{"vad_enabled":false}}' > "$home/data/com.pravik.desktop/settings_store.json"
out=$(env -i HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home" PATH=/usr/bin:/bin "$program" --transcribe-file "$clips/$clip" --model trained-test \
  2>"$home/err")
# The whole line: a transcript that goes on after the expected words is wrong too. A byte-level
# vocabulary's words carry their space before them, so the first word may too.
if printf '%s\n' "$out" | sed 's/^text:  */text: /' | grep -qxF "text: $expected"; then exit 0; fi
echo "expected text: $expected"
echo "program said: $out"
cat "$home/err"
exit 1
