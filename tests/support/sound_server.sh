# A private sound server for a test of the real program: a null sink whose monitor is the default
# input stands in for the microphone, and a stream of silence plays into it, since a null sink's
# monitor delivers only while something plays (as a microphone always does). Source this file, then
# call `start_sound_server WORK [SINK]` with HOME and XDG_RUNTIME_DIR already naming the test's own
# folders; it uses the caller's fail() and leaves the silence player's pid in $silence.
start_sound_server() {
  local work=$1 sink=${2:-dictation_mic}
  # Where the program falls back to ALSA, the pulse plugin takes it to the same server.
  printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$HOME/.asoundrc"
  cat >"$work/sound.pa" <<PA
load-module module-native-protocol-unix
load-module module-null-sink sink_name=$sink
set-default-sink $sink
set-default-source $sink.monitor
PA
  pulseaudio -n -F "$work/sound.pa" --exit-idle-time=-1 --daemonize=yes --log-target=file:"$work/pulse.log" ||
    fail "the sound server did not start"
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || fail "the sound server does not answer"
  pacat -p --raw --format=s16le --rate=16000 --channels=1 </dev/zero &
  silence=$!
}

# Stops the silence player and the server, and waits until the server is gone: --kill only asks,
# and a folder removed while the server still writes into it is left half removed, which fails a
# test that had passed. Call it with the environment the server was started in.
stop_sound_server() {
  if [ -n "${silence:-}" ]; then kill "$silence" 2>/dev/null || true; wait "$silence" 2>/dev/null || true; fi
  pulseaudio --kill 2>/dev/null || return 0
  for _ in $(seq 100); do pulseaudio --check 2>/dev/null || return 0; sleep 0.05; done
  return 0
}
