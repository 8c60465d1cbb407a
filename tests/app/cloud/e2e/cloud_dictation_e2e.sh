#!/usr/bin/env bash
# A cloud dictation as a user meets it: the real program with Deepgram chosen and a key in the
# session's secret store (an unlocked gnome-keyring on a private session bus), a private sound
# server whose null sink stands in for the microphone, and a local speech service over TLS (its
# certificate trusted through PRAVIK_CLOUD_TEST_CA). A second launch starts and another stops the
# dictation while espeak-ng speech plays; the service's words must be pasted and kept in history,
# and the service must have seen the key and the audio.
# Usage: cloud_dictation_e2e.sh PRAVIK_EXECUTABLE CLOUD_E2E_SERVER
set -euo pipefail
. "$(dirname "$0")/../../../support/sound_server.sh"
. "$(dirname "$0")/../../../support/e2e.sh"
pravik=$1
server=$2
app_pid=""
words="Hello from the local speech service."
e2e_work cloud-e2e "${3:-}" "${4:-}"
# The program's log and what the service saw.
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/app.log" ] && { echo "--- the program's log:" >&2; tail -n 60 "$work/app.log" >&2; }
  [ -f "$work/record" ] && { echo "--- what the service saw:" >&2; cat "$work/record" >&2; }
  exit 1
}
e2e_home

if ! inside; then
  server_pid=""
  silence=""
  cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    stop_sound_server
    rm -rf "$work"
  }
  trap cleanup EXIT
  e2e_make_home
  mkdir -p "$work/cert"
  "$server" serve "$work/cert" "$work/port" "$work/record" "$words" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  [ -s "$work/port" ] || fail "the local speech service did not start"
  echo "{\"speech_server\":\"https://127.0.0.1:$(cat "$work/port")\"}" > "$data/service-settings.json"
  echo '{"engine":"deepgram"}' > "$data/brindlewave-dictation.json"
  # The clipboard keeps the pasted text, where the test reads it.
  echo '{"settings":{"selected_model":"pravik-demo-en","clipboard_handling":"copy_to_clipboard"}}' \
    > "$data/settings_store.json"
  start_sound_server "$work"
  espeak-ng -w "$work/speech.wav" "best country every cut take town"
  unset DBUS_SESSION_BUS_ADDRESS
  status=0
  PRAVIK_XVFB_SCREEN=1280x800x24 dbus-run-session -- "$(dirname "$0")/../../../shell/with_xvfb.sh" "$0" "$pravik" "$server" inside "$work" \
    2> >(grep -v '^dbus-daemon\[' >&2) || status=$?
  exit $status
fi

keyring=""
# How the program ends is not this test's question (a sanitizer build reports its leaks then).
trap '[ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && { wait "$app_pid" 2>/dev/null || true; }; [ -n "$keyring" ] && { kill "$keyring" 2>/dev/null || true; }; true' EXIT
# An empty password creates the login keyring and unlocks it without a prompt.
echo "" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
for _ in $(seq 200); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
  sleep 0.025
done
key="e2e-cloud-key-0123456789abcdef"
"$server" store-key "$key" || fail "the key could not be put into the secret store"

PRAVIK_CLOUD_TEST_CA="$work/cert/cert.pem" "$pravik" --start-hidden > "$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 200); do grep -q "speech engine's manager are ready" "$work/app.log" 2>/dev/null && break; sleep 0.1; done
grep -q "speech engine's manager are ready" "$work/app.log" || fail "the program did not get ready"
sleep 1
clipboard() { xclip -o -selection clipboard 2>/dev/null || true; }
e2e_copy placeholder || fail "the clipboard history did not file the copy made before the dictation"

"$pravik" --toggle-transcription
for _ in $(seq 100); do grep -q "Microphone stream initialized" "$work/app.log" && break; sleep 0.05; done
sleep 1
paplay "$work/speech.wav"
sleep 0.5
"$pravik" --toggle-transcription
for _ in $(seq 200); do [ "$(clipboard)" = "$words" ] && break; sleep 0.1; done
[ "$(clipboard)" = "$words" ] || fail "the clipboard holds '$(clipboard)', not the service's words"
for _ in $(seq 50); do grep -q "paste chord sent" "$work/app.log" && break; sleep 0.1; done
grep -q "paste chord sent" "$work/app.log" || fail "the service's words were not pasted"

line=$(grep '^stream ' "$work/record" | head -n 1)
[ -n "$line" ] || fail "no stream reached the local speech service"
[[ "$line" == *"auth=Token $key "* ]] || fail "the stream did not carry the user's key: $line"
audio=${line##*audio=}
[ "$audio" -gt 64000 ] || fail "the stream carried $audio bytes of audio, less than two seconds"
for _ in $(seq 50); do
  text=$(sqlite3 "$data/history.db" "SELECT transcription_text FROM transcription_history ORDER BY id DESC LIMIT 1" 2>/dev/null || true)
  [ "$text" = "$words" ] && break
  sleep 0.1
done
[ "$text" = "$words" ] || fail "the history's newest row holds '$text', not the service's words"
grep -q "$key" "$work/app.log" && fail "the key was written to the log"
echo "PASS: the cloud dictation came back as '$words'"
