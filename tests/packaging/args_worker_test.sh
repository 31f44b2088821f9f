#!/usr/bin/env bash
# An outside worker whose handlers take their arguments by const reference
# (args-worker/), built against the installed package with AddressSanitizer,
# in each form of handler. With ids of 100 characters (longer than a
# string's inline buffer: the text is on the heap) and a pause before the
# handlers first read anything, a Dispatch and a Cancel must come back to
# the dispatcher intact, and ASan must report nothing.
source "$(dirname "$0")/lib.sh"

readonly NAME=com.orvane.Tarnwick1.Worker1.args
readonly OBJ=/com/orvane/Tarnwick1/Worker1/args
readonly IFACE=com.orvane.Tarnwick1.Worker1
readonly DISPATCHER=com.orvane.Tarnwick1.Dispatcher1

# Makes a 100-character text from a short stem.
long() { printf '%s%0*d' "$1" $((100 - ${#1})) 7; }
readonly ID=$(long dispatch-id-) RESPONSE_TO=$(long response-to-) KEY=$(long key-)
readonly VALUE=$(long value-) CANCEL_ID=$(long cancel-call-) CANCELLED=$(long cancelled-id-)
readonly TEXT=$(long data-)

prefix=$WORK/prefix
install_tree "$prefix"

build=$WORK/args-build
build_against_install args-worker "$SOURCE_DIR/tests/packaging/args-worker" "$build" "$prefix" \
  -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
program=$build/args-worker

start_open_session_bus

mkfifo "$WORK/stub.in"
"$prefix/bin/dispatcher-stub" --address "$BUS_ADDRESS" --directive args \
  <"$WORK/stub.in" >>"$WORK/stub.out" 2>&1 &
STARTED_PIDS+=($!)
exec 5>"$WORK/stub.in"
wait_until 10 has_owner $DISPATCHER || {
  show "dispatcher-stub" "$WORK/stub.out"
  fail "the stand-in dispatcher did not get its name"
}

# Both Transmits, each with every argument it must carry. (The stub appends
# to its output, which is emptied for each form.)
echoed() {
  grep -F "<< Transmit id=" "$WORK/stub.out" | grep -F "response_to=$ID " |
    grep -F "data=\"$TEXT\"" | grep -F "\"$KEY\":\"$VALUE\"" | grep -F '"addr":"args"' |
    grep -qF "\"responseTo\":\"$RESPONSE_TO\"" &&
    grep -F "<< Transmit id=" "$WORK/stub.out" | grep -F "response_to=$CANCELLED " |
    grep -F '"directive":"args"' | grep -qF "\"id\":\"$CANCEL_ID\""
}

for form in coroutine blocking; do
  args=()
  [ $form = blocking ] && args=(-blocking)
  : >"$WORK/stub.out"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
    "$program" "${args[@]}" 2>"$WORK/worker-$form.err" &
  worker_pid=$!
  STARTED_PIDS+=($worker_pid)
  wait_until 10 has_owner $NAME || {
    show "args-worker ($form)" "$WORK/worker-$form.err"
    fail "args-worker ($form) did not get $NAME"
  }
  # shellcheck disable=SC2046
  busctl --address="$BUS_ADDRESS" call $NAME $OBJ $IFACE Dispatch 'sssa{ss}ay' \
    args "$ID" "$RESPONSE_TO" 1 "$KEY" "$VALUE" $(busctl_bytes "$TEXT") &&
    busctl --address="$BUS_ADDRESS" call $NAME $OBJ $IFACE Cancel sss \
      args "$CANCEL_ID" "$CANCELLED" || {
    show "args-worker ($form)" "$WORK/worker-$form.err"
    fail "Dispatch or Cancel to args-worker ($form) failed"
  }
  wait_until 20 echoed || {
    show "args-worker ($form)" "$WORK/worker-$form.err"
    show "dispatcher-stub" "$WORK/stub.out"
    fail "args-worker ($form) did not hand back the arguments of its Dispatch and Cancel intact"
  }
  kill -TERM $worker_pid
  status=0
  wait $worker_pid || status=$?
  if [ $status -ne 0 ] || grep -q 'Sanitizer' "$WORK/worker-$form.err"; then
    show "args-worker ($form)" "$WORK/worker-$form.err"
    fail "args-worker ($form) ended with status $status"
  fi
  note "$form handlers with const references: arguments intact, ASan quiet"
done
echo "outside worker with reference parameters: all checks passed" >&2
