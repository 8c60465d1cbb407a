#!/usr/bin/env bash
# The program started as a user starts it, on a virtual display with a session bus of its own, over
# what a machine or another program can leave in its way: a 1 GB address-space limit (the windows
# cannot open, the program says so and keeps serving second launches), a history database of a
# newer version, a folder or a dangling link in its place (a sentence in the log and in a window,
# then status 101, the newer file kept as it was, never a signal), and a settings file nested
# 300,000 levels deep or a FIFO in its place (set aside, the kept copy put back and left as it was,
# start-up not held), and a limit on tasks (threads and processes, a cgroup's pids.max): with too
# little room for the web engine the program says so and runs without windows, with none at all it
# ends with status 1 and a sentence, never a signal.
# Usage: hostile_start_e2e.sh PRAVIK_EXECUTABLE
set -euo pipefail
. "$(dirname "$0")/../../../support/e2e.sh"
pravik=$(realpath "$1")
# shellcheck source=tests/support/task_limit.sh
source "$(dirname "$(realpath "$0")")/../../../support/task_limit.sh"
app_pid=""
e2e_work hostile "${2:-}" "${3:-}"
if inside; then
  trap 'if [ -n "$app_pid" ]; then kill -9 "$app_pid" 2>/dev/null || true; fi' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
fail_log_lines=40
wait_log_tenths=300
e2e_home
if ! inside; then
  e2e_make_home
  PRAVIK_XVFB_SCREEN=1280x800x24 dbus-run-session -- "$(dirname "$0")/../../../shell/with_xvfb.sh" "$0" "$pravik" inside "$work"
  exit $?
fi
openbox >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true; if [ -n "$app_pid" ]; then kill -9 "$app_pid" 2>/dev/null || true; fi' EXIT

start() {  # the program in the background, its output in app.log
  : > "$work/app.log"
  "$pravik" "$@" >> "$work/app.log" 2>&1 &
  app_pid=$!
}
ready_or_fail() {
  wait_for_log "speech engine's manager are ready" || fail "the program did not get ready ($1)"
}
stop_with_term() {
  kill -TERM "$app_pid"
  local status=0
  timeout 20 tail --pid="$app_pid" -f /dev/null || fail "SIGTERM did not end the program ($1)"
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" = 0 ] || fail "the program ended with $status after SIGTERM ($1)"
}

# 1. A 1 GB address-space limit: the web engine cannot start under it, so the program says why,
# keeps running without windows, answers a second launch, and ends with 0 on SIGTERM.
(
  ulimit -v 1000000
  exec "$pravik" > "$work/app.log" 2>&1
) &
app_pid=$!
ready_or_fail "under a memory limit"
grep -qF "cannot open its windows under this memory limit" "$work/app.log" ||
  fail "the memory limit was not explained"
kill -0 "$app_pid" 2>/dev/null || fail "the program did not stay up under a memory limit"
timeout 20 "$pravik" --toggle-transcription || fail "the second launch did not reach the limited copy"
wait_for_log "The pill says: noMicrophone" 100 || fail "the limited copy did not act on --toggle-transcription"
stop_with_term "under a memory limit"

# 2. History databases this build cannot use: each stops start-up with a sentence in the log and in
# a window, then status 101 once the window is closed, never a signal, and a newer database is kept
# as it was.
for kind in newer folder dangling; do
  rm -rf "$data/history.db"
  case $kind in
    newer) sqlite3 "$data/history.db" "CREATE TABLE later(x); PRAGMA user_version = 999;" ;;
    folder) mkdir "$data/history.db" ;;
    dangling) ln -s "$work/nowhere/history.db" "$data/history.db" ;;
  esac
  [ "$kind" = newer ] && before=$(sha256sum < "$data/history.db")
  start
  dialog=""
  for _ in $(seq 400); do
    dialog=$(xdotool search --onlyvisible --name '^Pravik cannot start$' 2>/dev/null | head -n 1) || true
    [ -n "$dialog" ] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$dialog" ] || fail "a $kind history.db showed no window saying why the program cannot start"
  sleep 0.5
  import -window root "${PRAVIK_TEST_SHOTS:-$work}/fatal-start-$kind.png"
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended before its window was closed ($kind)"
  # Typed as a user types (XTest), into the window in front: GTK ignores keys sent to a window.
  xdotool windowactivate --sync "$dialog" 2>/dev/null || xdotool windowfocus --sync "$dialog"
  xdotool key Escape
  status=0
  timeout 20 tail --pid="$app_pid" -f /dev/null || fail "closing the window did not end the program ($kind)"
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" = 101 ] || fail "a $kind history.db ended the program with $status, not 101"
  grep -qF "Failed to initialize history manager" "$work/app.log" || fail "a $kind history.db was not reported"
  if [ "$kind" = newer ]; then
    grep -qF "migration number 999 is too high" "$work/app.log" || fail "the newer version was not named"
    [ "$(sha256sum < "$data/history.db")" = "$before" ] || fail "the newer history.db was changed"
  fi
done
rm -rf "$data/history.db"

# 3. A settings file nested 300,000 levels deep, then a FIFO in its place: each is set aside, the kept
# copy is put back (and is itself left as it was), and start-up goes on.
good='{"settings":{"start_hidden":true,"app_language":"en"}}'
for kind in deep fifo; do
  printf '%s' "$good" > "$data/settings_store.json.last-good"
  rm -f "$data/settings_store.json" "$data"/settings_store.json.unreadable-*
  case $kind in
    deep) python3 -c 'import sys; sys.stdout.write("{\"settings\":" + "[" * 300000 + "]" * 300000 + "}")' \
        > "$data/settings_store.json" ;;
    fifo) mkfifo "$data/settings_store.json" ;;
  esac
  start
  ready_or_fail "a $kind settings file"
  grep -qF "settings_store.json was damaged; its kept copy was put back" "$work/app.log" ||
    fail "the $kind settings file was not rescued"
  ls "$data" | grep -q '^settings_store.json.unreadable-' || fail "the $kind settings file was not set aside"
  [ -f "$data/settings_store.json" ] || fail "no settings file after the $kind one was set aside"
  python3 -c 'import json,sys; assert json.load(open(sys.argv[1]))["settings"]["start_hidden"] is True' \
    "$data/settings_store.json" || fail "the kept copy was not put back over the $kind file"
  python3 -c 'import json,sys; json.load(open(sys.argv[1]))["settings"]' "$data/settings_store.json.last-good" ||
    fail "the kept copy was replaced by the $kind file"
  stop_with_term "a $kind settings file"
done
# 4. A limit on tasks. None beside the first: the program ends before any library starts, with status
# 1 and the sentence. Room for some threads but not for the web engine's: the program says why, runs
# without windows, answers a second launch and ends with 0 on SIGTERM.
rm -f "$data/settings_store.json" "$data"/settings_store.json.*
group=""
trap 'kill "$wm" 2>/dev/null || true; if [ -n "$app_pid" ]; then kill -9 "$app_pid" 2>/dev/null || true; fi
      if [ -n "$group" ]; then task_limit_remove "$group" || true; fi' EXIT
if ! group=$(task_limit_make 1); then
  [ -n "${CI:-}" ] && fail "CI must be able to set a task limit (a writable pids cgroup, as root)"
  echo "hostile start e2e: no pids cgroup can be written here; the task limits are left out"
  echo "hostile start e2e: all passed"
  exit 0
fi
status=0
(task_limit_enter "$group" && exec "$pravik") > "$work/app.log" 2>&1 || status=$?
[ "$status" = 1 ] || fail "with no thread to make the program ended with $status, not 1"
grep -qF "error: Pravik cannot start: the system lets it make no thread" "$work/app.log" ||
  fail "the missing threads were not explained"
task_limit_remove "$group"
group=""
for tasks in 30 80; do
  group=$(task_limit_make "$tasks") || fail "no task limit of $tasks could be set"
  : > "$work/app.log"
  (task_limit_enter "$group" && exec "$pravik") >> "$work/app.log" 2>&1 &
  app_pid=$!
  ready_or_fail "a limit of $tasks tasks"
  grep -qF "cannot open its windows under this limit on processes or threads" "$work/app.log" ||
    fail "the limit of $tasks tasks was not explained"
  kill -0 "$app_pid" 2>/dev/null || fail "the program did not stay up under a limit of $tasks tasks"
  timeout 20 "$pravik" --toggle-transcription || fail "the second launch did not reach the limited copy ($tasks)"
  wait_for_log "The pill says: noMicrophone" 100 || fail "the limited copy did not act on --toggle-transcription"
  stop_with_term "a limit of $tasks tasks"
  task_limit_remove "$group"
  group=""
done
echo "hostile start e2e: all passed"
