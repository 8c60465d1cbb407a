# A limit on the tasks (processes and threads) of a program a test starts, as a cgroup's pids.max
# sets it, for the e2e scripts (sourced; tests/support/task_limit.h is the same for GoogleTest). It
# needs a pids controller this shell may write (root, as CI runs).
#   group=$(task_limit_make 40) || ...   a fresh group allowing 40 tasks at once
#   (task_limit_enter "$group" && exec program ...) &
#   task_limit_remove "$group"            ends what is left in it, then removes it

# The mounted pids hierarchies: cgroup v2 trees that offer the controller (enabled for their children
# when it is not yet), then v1 pids hierarchies.
task_limit_hierarchies() {
  awk '{ for (i = 7; $i != "-"; i++) ; type = $(i + 1); opts = "," $(i + 3) ","
         if (type == "cgroup2") print "2 " $5
         else if (type == "cgroup" && index(opts, ",pids,")) print "1 " $5 }' /proc/self/mountinfo |
    sort | while read -r version place; do
      if [ "$version" = 2 ]; then
        grep -qw pids "$place/cgroup.controllers" 2>/dev/null || continue
        echo +pids > "$place/cgroup.subtree_control" 2>/dev/null || true
      fi
      echo "$place"
    done
}

task_limit_make() {  # $1: tasks
  local base group
  for base in $(task_limit_hierarchies); do
    group="$base/pravik-e2e-$$-$RANDOM"
    mkdir "$group" 2>/dev/null || continue
    if echo "$1" > "$group/pids.max" 2>/dev/null && [ "$(cat "$group/pids.max")" = "$1" ]; then
      echo "$group"
      return 0
    fi
    rmdir "$group" 2>/dev/null || true
  done
  return 1
}

# Puts this shell (a subshell about to exec the program) in the group.
task_limit_enter() {  # $1: group
  echo "$BASHPID" > "$1/cgroup.procs"
}

task_limit_remove() {  # $1: group
  local round pid
  for round in $(seq 100); do
    rmdir "$1" 2>/dev/null && return 0
    for pid in $(cat "$1/cgroup.procs" 2>/dev/null); do
      if [ "$round" -le 20 ]; then kill -TERM "$pid" 2>/dev/null || true; else kill -KILL "$pid" 2>/dev/null || true; fi
    done
    sleep 0.05
  done
  return 1
}
