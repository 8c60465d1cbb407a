#!/bin/sh
# The program runs a WAV file through a sortformer model placed in its models folder: the run
# succeeds over the whole file and, the model being a diarizer, gives no text.
#   diarize_file_test.sh PROGRAM MODEL.gguf SPEECH.wav
set -eu
program=$1 model=$2 wav=$3
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data/com.pravik.desktop/models"
cp "$model" "$home/data/com.pravik.desktop/models/sortformer-test.gguf"
out=$(env -i HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home" PATH=/usr/bin:/bin "$program" --transcribe-file "$wav" --model sortformer-test --json \
  2>"$home/err") || { echo "program failed: $out"; cat "$home/err"; exit 1; }
case "$out" in
  *'"audio_secs":10.0,'*'"model":"sortformer-test"'*'"text":""'*) exit 0 ;;
esac
echo "program said: $out"
cat "$home/err"
exit 1
