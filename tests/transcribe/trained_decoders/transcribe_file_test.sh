#!/bin/sh
# The program transcribes a spoken sentence with a trained model placed in its models folder, and
# prints the reference's transcript of that clip (its row of the model's held-out table):
#   transcribe_file_test.sh PROGRAM MODEL.gguf MODEL_ID SPEECH.wav HELDOUT.tsv
set -eu
program=$1 model=$2 id=$3 wav=$4 table=$5
expected=$(awk -F '\t' -v n="$(basename "$wav")" '$1 == n { print $3 }' "$table")
if [ -z "$expected" ]; then
  echo "no reference transcript of $(basename "$wav") in $table"
  exit 1
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data/com.pravik.desktop/models"
cp "$model" "$home/data/com.pravik.desktop/models/$id.gguf"
out=$(env -i HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home" PATH=/usr/bin:/bin "$program" --transcribe-file "$wav" --model "$id" 2>"$home/err")
# The whole line: a transcript that goes on after the expected words is wrong too.
if printf '%s\n' "$out" | grep -qxF "text: $expected"; then exit 0; fi
echo "expected text: $expected"
echo "program said: $out"
cat "$home/err"
exit 1
