#!/usr/bin/env bash
# The installed tarnwick-run-session on both bus programs: the command gets a
# bus of its own (the installed stand-in dispatcher runs the installed
# echo-worker on it), its exit status is passed on, and the bus is gone when
# the command has ended.
source "$(dirname "$0")/lib.sh"

prefix=$WORK/prefix
install_tree "$prefix"
run_session=$prefix/bin/tarnwick-run-session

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
done

status=0
"$run_session" --bus nosuch -- true 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "an unknown bus gives status $status"
echo "run session: all checks passed" >&2
