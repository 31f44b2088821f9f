#!/usr/bin/env bash
# The example worker (examples/upper-worker) as a project outside this tree:
# the build tree is installed into a temp prefix, the example is configured
# against that prefix alone (find_package(TarnwickWorker)), built, and run on
# a private bus with the installed dispatcher-stub as the dispatcher. A
# Dispatch to the example must end in a Transmit of the upper-cased data that
# the dispatcher answers. Headers, library, CMake package or its paths
# missing or wrong in the install make this fail. Then the example's own
# test, written with the installed test kit, runs with ctest in the
# example's build on both buses; built from a copy of the example whose
# upper-casing was removed, it must fail. A test that calls sd-bus itself on
# a message the test kit hands it (kit-user/) links with Tarnwick::testing
# alone, and runs.
source "$(dirname "$0")/lib.sh"

readonly NAME=com.orvane.Tarnwick1.Worker1.upper
readonly OBJ=/com/orvane/Tarnwick1/Worker1/upper
readonly IFACE=com.orvane.Tarnwick1.Worker1
readonly DISPATCHER=com.orvane.Tarnwick1.Dispatcher1

prefix=$WORK/prefix
install_tree "$prefix"

# Configure and build the example; nothing of this tree but the install.
build=$WORK/upper-build
build_against_install "the example" "$SOURCE_DIR/examples/upper-worker" "$build" "$prefix"
found=$(sed -n 's/^TarnwickWorker_DIR:PATH=//p' "$build/CMakeCache.txt")
[ "$found" = "$prefix/$LIBDIR/cmake/TarnwickWorker" ] ||
  fail "find_package found the package at '$found', not in the install"
program=$build/upper-worker
lib=$(ldd "$program" | awk '/libtarnwick-worker/ {print $3}')
[ "$lib" = "$(readlink -f "$prefix/$LIBDIR/libtarnwick-worker.so.1")" ] ||
  [ "$lib" = "$prefix/$LIBDIR/libtarnwick-worker.so.1" ] ||
  fail "the example loads the worker library from '$lib', not from the install"
note "built against $found, loads $lib"
# The example of cancellation builds the same way, on the installed
# <tarnwick/worker/cancel.h>; its behaviour is tested on the bus in tests/bus.
build_against_install "the wait example" "$SOURCE_DIR/examples/wait-worker" "$WORK/wait-build" \
  "$prefix"
[ -x "$WORK/wait-build/wait-worker" ] || fail "the wait example built no wait-worker"
# Tarnwick::testing brings libsystemd: the kit's headers hand out sd-bus's
# messages. Only the kit's own symbols are used, so the program itself does
# not need libtarnwick-worker: the kit finds it beside itself ($ORIGIN), with
# no LD_LIBRARY_PATH, from a prefix that is no system one.
build_against_install "the kit's user" "$SOURCE_DIR/tests/packaging/kit-user" "$WORK/kit-build" \
  "$prefix"
env -u LD_LIBRARY_PATH "$WORK/kit-build/kit-user" >"$WORK/kit-user.out" 2>&1 || {
  show "kit-user" "$WORK/kit-user.out"
  fail "a program calling sd-bus on the kit's messages failed"
}
note "a test calling sd-bus on the kit's messages links with Tarnwick::testing alone"

start_open_session_bus

dbus-monitor --address "$BUS_ADDRESS" >"$WORK/monitor.out" 2>"$WORK/monitor.err" &
STARTED_PIDS+=($!)
wait_until 10 grep -q . "$WORK/monitor.out" || fail "dbus-monitor did not start"

# The installed stand-in dispatcher answers Transmit; its input stays open
# until the end.
mkfifo "$WORK/stub.in"
"$prefix/bin/dispatcher-stub" --address "$BUS_ADDRESS" --directive upper \
  <"$WORK/stub.in" >"$WORK/stub.out" 2>&1 &
STARTED_PIDS+=($!)
exec 5>"$WORK/stub.in"
wait_until 10 has_owner $DISPATCHER || {
  show "dispatcher-stub" "$WORK/stub.out"
  fail "the stand-in dispatcher did not get its name"
}

"$program" -v 2>"$WORK/worker.err" &
worker_pid=$!
STARTED_PIDS+=($worker_pid)
wait_until 10 has_owner $NAME || {
  show "upper-worker" "$WORK/worker.err"
  fail "upper-worker did not get $NAME"
}

diagnose() {
  show "upper-worker" "$WORK/worker.err"
  show "dispatcher-stub" "$WORK/stub.out"
  show "monitor" "$WORK/monitor.out"
}

readonly TEXT='Hello, World 42! ~z{a}'
readonly UPPER='HELLO, WORLD 42! ~Z{A}'
# shellcheck disable=SC2046
busctl --address="$BUS_ADDRESS" call $NAME $OBJ $IFACE Dispatch 'sssa{ss}ay' \
  upper m1 '' 1 lang en $(busctl_bytes "$TEXT") || {
  diagnose
  fail "Dispatch to upper-worker failed"
}

# The Transmit that the worker made: from the worker's connection, to the
# dispatcher, in response to m1, with the metadata unchanged and the data
# upper-cased; and the dispatcher's answer to it.
worker_conn=$(busctl --address="$BUS_ADDRESS" call org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus GetNameOwner s $NAME | sed 's/^s "\(.*\)"$/\1/')
transmit_answered() {
  awk -v worker="$worker_conn" -v data="array of bytes \"$UPPER\"" '
    /^method call / && index($0, "sender=" worker " ") && /member=Transmit/ &&
        index($0, "destination=com.orvane.Tarnwick1.Dispatcher1 ") {
      serial = $0; sub(/.* serial=/, "", serial); sub(/ .*/, "", serial)
      inside = 1; n = 0; ok = 0; next
    }
    inside && /^[a-z]/ { inside = 0 }
    inside {
      n++
      if (n == 3 && $0 ~ /^   string "m1"$/) ok++
      if (index($0, "string \"lang\"")) ok++
      if (index($0, "string \"en\"")) ok++
      if (index($0, data)) ok++
      if (ok == 4) want[serial] = 1
    }
    /^method return / && index($0, "destination=" worker " ") {
      rs = $0; sub(/.*reply_serial=/, "", rs); sub(/ .*/, "", rs)
      if (rs in want) found = 1
    }
    END { exit !found }' "$WORK/monitor.out"
}
wait_until 20 transmit_answered || {
  diagnose
  fail "no answered Transmit of \"$UPPER\" in response to m1 from upper-worker"
}
note "Transmit of \"$UPPER\" in response to m1 reached the dispatcher and was answered"
grep -q "dispatcher answered" "$WORK/worker.err" || {
  diagnose
  fail "upper-worker did not get the dispatcher's answer"
}

kill -TERM $worker_pid
wait $worker_pid || fail "upper-worker stopped with status $?"

ctest=$(dirname "$CMAKE")/ctest
"$ctest" --test-dir "$build" --output-on-failure >"$WORK/ctest.out" 2>&1 || {
  show "ctest in the example's build" "$WORK/ctest.out"
  fail "the example's own test failed"
}
for bus in dbus-daemon dbus-broker; do
  grep -q "upper-worker\.$bus .*Passed" "$WORK/ctest.out" || {
    show "ctest in the example's build" "$WORK/ctest.out"
    fail "the example's test did not pass on $bus"
  }
done
note "the example's own test passes on both buses"

broken=$WORK/broken-upper
cp -r "$SOURCE_DIR/examples/upper-worker" "$broken"
sed -i 's/static_cast<uint8_t>(b - .a. + .A.)/b/' "$broken/main.cc"
! cmp -s "$SOURCE_DIR/examples/upper-worker/main.cc" "$broken/main.cc" ||
  fail "could not remove the upper-casing from a copy of the example"
build_against_install "the broken example" "$broken" "$WORK/broken-build" "$prefix"
! "$ctest" --test-dir "$WORK/broken-build" --output-on-failure >"$WORK/broken.out" 2>&1 ||
  fail "the example's test passes with the upper-casing removed"
grep -q "FAIL the echo is upper-cased" "$WORK/broken.out" || {
  show "ctest of the broken example" "$WORK/broken.out"
  fail "the broken example's test failed for another reason"
}
note "without its upper-casing the example fails its test"
echo "example worker: all checks passed" >&2
