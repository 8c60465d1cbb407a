#!/bin/sh
# The program transcribes a WAV file with a model placed in its models folder:
#   transcribe_file_test.sh PROGRAM MODEL.gguf MODEL_ID SPEECH.wav EXPECTED_TEXT_FILE
set -eu
program=$1 model=$2 id=$3 wav=$4 expected=$(cat "$5")
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data/com.pravik.desktop/models"
cp "$model" "$home/data/com.pravik.desktop/models/$id.gguf"
out=$(env -i HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home" PATH=/usr/bin:/bin "$program" --transcribe-file "$wav" --model "$id" 2>"$home/err")
case "$out" in
  *"text: $expected"*) exit 0 ;;
esac
echo "expected text: $expected"
echo "program said: $out"
cat "$home/err"
exit 1
