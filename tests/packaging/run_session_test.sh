#!/usr/bin/env bash
# The installed tarnwick-run-session on both bus programs: the command gets a
# bus of its own (the installed stand-in dispatcher runs the installed
# echo-worker on it), its exit status is passed on, and the bus is gone when
# the command has ended. SIGTERM, SIGINT and SIGHUP reach the command and
# what it started, one that it ignores ends in SIGKILL after the grace period,
# a SIGHUP that nohup ignored stays ignored, and on a terminal the command
# reads the terminal and gets its ^C, which leaves the bus alone.
source "$(dirname "$0")/lib.sh"

prefix=$WORK/prefix
install_tree "$prefix"
run_session=$prefix/bin/tarnwick-run-session

# True when the process $1 has ended (gone, or a zombie nobody reaped). One
# that was sent a signal may take a moment to end: wait_until gives it that.
ended() { ! ps -o stat= -p "$1" | grep -qv Z; }

# Waits (30 s at most) until the background job $1 has ended; its exit
# status goes to $status.
finish() {
  wait_until 30 ended "$1" || fail "tarnwick-run-session ($1) did not end on $bus"
  status=0
  wait "$1" || status=$?
}

# The start of a command that writes to $1/bus.pid the pids of the processes
# beside it under tarnwick-run-session (its bus), so that they can be seen
# gone afterwards, by pid.
readonly note_bus='ps -o pid= --ppid "$PPID" | grep -vx " *$$" >"$1/bus.pid"'
bus_gone() {
  local pid
  [ -s "$1/bus.pid" ] || fail "the command saw no bus beside it on $bus"
  for pid in $(cat "$1/bus.pid"); do
    ended "$pid" || fail "the bus ($pid) outlived tarnwick-run-session on $bus"
  done
}

# Reads the pid of the command's child (a "sleep 600") from $dir/child.pid
# into $child, and has it killed at exit should it outlive the test; checked
# by its command line then, lest its pid be another process's by then.
watch_child() {
  child=$(cat "$dir/child.pid")
  CLEANUP_HOOKS+=("[ \"\$(ps -o args= -p $child)\" != 'sleep 600' ] || kill -KILL $child")
}

# Starts "$@" (tarnwick-run-session and its command, which writes $dir/ready
# when it is set up) in the background, as $job, and waits until it is set up.
start_job() {
  "$@" &
  job=$!
  STARTED_PIDS+=("$job")
  wait_until 10 test -s "$dir/ready" || fail "the command did not start on $bus"
}

printf '%s\n' 'wait started 10' 'dispatch m1 "hello world"' 'wait end m1 10' >"$WORK/commands"
for bus in dbus-daemon dbus-broker; do
  command -v "$bus" >/dev/null || [ -x "/usr/bin/$bus" ] || skip "$bus is not installed"
  "$run_session" --bus "$bus" -- "$prefix/bin/dispatcher-stub" -- "$prefix/sbin/echo-worker" \
    <"$WORK/commands" >"$WORK/$bus.out" 2>"$WORK/$bus.err" || {
    show "stub" "$WORK/$bus.out"
    show "stderr" "$WORK/$bus.err"
    fail "the stub and the worker on $bus failed"
  }
  grep -q '<< Transmit .* response_to=m1 data="hello world"' "$WORK/$bus.out" ||
    fail "no echo on $bus"

  status=0
  "$run_session" --bus "$bus" --system-limits -- \
    sh -c 'echo "$DBUS_SESSION_BUS_ADDRESS"; exit 7' >"$WORK/address" || status=$?
  [ "$status" = 7 ] || fail "the command's exit status 7 came back as $status on $bus"
  socket=$(sed -n 's/^unix:path=\([^,]*\).*/\1/p' "$WORK/address")
  [ -n "$socket" ] || fail "no bus address given to the command on $bus"
  [ ! -e "$socket" ] || fail "the bus socket $socket is still there after the command"
  note "$bus: echo, exit status and clean end"

  # Each signal reaches the command, which ends as it chooses, and what it
  # started (a child that would otherwise outlive it). A script starts a
  # background job with SIGINT ignored: SIGINT must reach the command all
  # the same (the command's child gets its default action back from env,
  # which has run once the child is sleep).
  for sig in TERM INT HUP; do
    dir=$WORK/$bus-$sig
    mkdir "$dir"
    start_job "$run_session" --bus "$bus" -- sh -c "$note_bus"'
      env --default-signal sleep 600 &
      echo $! >"$1/child.pid"
      until [ "$(ps -o args= -p $!)" = "sleep 600" ]; do sleep 0.01; done
      trap "echo got $2 >$1/got; exit 3" "$2"
      echo ready >"$1/ready"
      while :; do sleep 0.1; done' sh "$dir" "$sig"
    watch_child
    kill -"$sig" "$job"
    finish "$job"
    [ "$status" = 3 ] && grep -qx "got $sig" "$dir/got" ||
      fail "SIG$sig did not reach the command on $bus (status $status)"
    wait_until 10 ended "$child" || fail "SIG$sig did not reach the command's child on $bus"
    bus_gone "$dir"
  done

  # A command that ignores SIGTERM, and so does its child: both are killed
  # when the grace period is over.
  dir=$WORK/$bus-grace
  mkdir "$dir"
  start_job "$run_session" --bus "$bus" --grace 1 -- sh -c "$note_bus"'
    trap "" TERM
    sleep 600 &
    echo $! >"$1/child.pid"
    echo ready >"$1/ready"
    wait' sh "$dir"
  watch_child
  kill -TERM "$job"
  finish "$job"
  [ "$status" = 137 ] || fail "a command that ignores SIGTERM ended with $status on $bus"
  wait_until 10 ended "$child" || fail "the command's child outlived its kill on $bus"
  bus_gone "$dir"

  # On a terminal (script makes one), the command is in the foreground: it
  # reads the terminal, and a ^C typed there reaches it, not the bus, which
  # still answers when the command ends.
  dir=$WORK/$bus-tty
  mkdir "$dir"
  cat >"$dir/command" <<'COMMAND'
read line
echo "read $line" >"$1/read"
trap 'busctl --address="$DBUS_SESSION_BUS_ADDRESS" call org.freedesktop.DBus \
  /org/freedesktop/DBus org.freedesktop.DBus GetId >"$1/bus-id" && exit 3; exit 4' INT
echo ready >"$1/ready"
while :; do sleep 0.1; done
COMMAND
  status=0
  {
    printf 'typed\n'
    wait_until 10 test -s "$dir/ready"
    printf '\003'
    wait_until 10 test -e "$dir/bus-id"
  } | timeout 30 script -qec "$(printf '%q ' "$run_session" --bus "$bus" -- sh "$dir/command" \
    "$dir")" /dev/null >"$dir/terminal" 2>&1 || status=$?
  grep -qx "read typed" "$dir/read" 2>/dev/null ||
    fail "the command could not read the terminal on $bus: $(cat "$dir/terminal")"
  [ "$status" = 3 ] || fail "^C on the terminal: status $status on $bus (4: the bus was gone)"
  note "$bus: signals passed on, SIGKILL after the grace period, the terminal"
done

# A SIGHUP ignored when tarnwick-run-session starts (nohup) stays ignored:
# the command runs to its end, past the grace period a signal passed on
# would have started.
bus=dbus-daemon
dir=$WORK/nohup
mkdir "$dir"
start_job bash -c 'trap "" HUP; exec "$@"' bash "$run_session" --grace 1 -- \
  sh -c 'echo ready >"$1/ready"; sleep 2; exit 5' sh "$dir"
kill -HUP "$job"
finish "$job"
[ "$status" = 5 ] || fail "an ignored SIGHUP was passed on (status $status)"

status=0
"$run_session" --bus nosuch -- true 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "an unknown bus gives status $status"
echo "run session: all checks passed" >&2
