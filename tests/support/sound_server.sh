# A private sound server for a test of the real program: a null sink whose monitor is the default
# input stands in for the microphone, and a stream of silence plays into it, since a null sink's
# monitor delivers only while something plays (as a microphone always does). Source this file, then
# call `start_sound_server WORK [SINK] [idle]` with HOME and XDG_RUNTIME_DIR already naming the
# test's own folders; it uses the caller's fail() and leaves the silence player's pid in $silence and
# the server's in $sound_server. The server stays a child of the test (it is not made a daemon), so a
# test ended at its time limit ends it too: ctest ends a timed-out test with all its descendants,
# and a daemon is no longer one of them. With "idle" no silence plays: the microphone then sends
# nothing until something plays into it.
start_sound_server() {
  local work=$1 sink=${2:-dictation_mic} idle=${3:-}
  # Where the program falls back to ALSA, the pulse plugin takes it to the same server.
  printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$HOME/.asoundrc"
  cat >"$work/sound.pa" <<PA
load-module module-native-protocol-unix
load-module module-null-sink sink_name=$sink
set-default-sink $sink
set-default-source $sink.monitor
PA
  run_sound_server "$work"
  silence=""
  [ "$idle" = idle ] && return 0
  pacat -p --raw --format=s16le --rate=16000 --channels=1 </dev/zero &
  silence=$!
}

# A microphone beside speakers, as on a desktop: the null sink "mic" stands in for the microphone
# (its monitor is the default input) and "speakers" is the default output, where the program's own
# sounds go. `start_microphone_and_speakers WORK`, otherwise as start_sound_server. Silence plays into
# the microphone in blocks of 10 ms (a null sink's monitor delivers in blocks as long as what plays
# asks for, and a microphone's are short); a fresh null sink's monitor gives its very first
# recording stream nothing for about two seconds, which a microphone does not, so that stream is
# taken here.
start_microphone_and_speakers() {
  local work=$1
  printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$HOME/.asoundrc"
  cat >"$work/sound.pa" <<PA
load-module module-native-protocol-unix
load-module module-null-sink sink_name=speakers
load-module module-null-sink sink_name=mic
set-default-sink speakers
set-default-source mic.monitor
PA
  run_sound_server "$work"
  pacat -p --device=mic --latency-msec=10 --raw --format=s16le --rate=16000 --channels=1 </dev/zero &
  silence=$!
  parec --device=mic.monitor --raw 2>/dev/null | head -c 400 >/dev/null || true
}

# Starts the server on WORK/sound.pa as a child and waits until it answers.
run_sound_server() {
  local work=$1
  pulseaudio -n -F "$work/sound.pa" --exit-idle-time=-1 --daemonize=no --log-target=file:"$work/pulse.log" \
    </dev/null >/dev/null 2>&1 &
  sound_server=$!
  # A loaded machine can take seconds to start it: up to half a minute, while it runs.
  for _ in $(seq 300); do
    pactl info >/dev/null 2>&1 && break
    kill -0 "$sound_server" 2>/dev/null || fail "the sound server did not start (see $work/pulse.log)"
    sleep 0.1
  done
  pactl info >/dev/null 2>&1 || fail "the sound server does not answer"
}

# Stops the silence player and the server, and waits until the server is gone: --kill only asks,
# and a folder removed while the server still writes into it is left half removed, which fails a
# test that had passed. Call it with the environment the server was started in.
stop_sound_server() {
  if [ -n "${silence:-}" ]; then kill "$silence" 2>/dev/null || true; wait "$silence" 2>/dev/null || true; fi
  silence=""
  if [ -z "${sound_server:-}" ]; then
    # A server this file did not start: asked through its pid file, then waited for.
    pulseaudio --kill 2>/dev/null || return 0
    for _ in $(seq 100); do pulseaudio --check 2>/dev/null || return 0; sleep 0.05; done
    return 0
  fi
  kill -TERM "$sound_server" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$sound_server" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$sound_server" 2>/dev/null || true
  wait "$sound_server" 2>/dev/null || true
  sound_server=""
  return 0
}
