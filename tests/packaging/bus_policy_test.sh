#!/usr/bin/env bash
# The installed system bus policy, enforced by a real bus configured like the
# system bus (deny by default, the stock limits), dbus-daemon or, with
# TARNWICK_TEST_BUS=dbus-broker, dbus-broker: who may own the worker's name,
# who may hand it messages, who may introspect it, read its properties and
# ping it (root and the dispatch group; a stranger nothing), that the worker
# may call the dispatcher's Transmit, and who receives the worker's signals.
# Runs the installed echo-worker as the service user (created with the
# installed sysusers.d file when missing, and removed again afterwards), and
# the clients as root, as nobody, and as nobody with the dispatch group.
#
# Nothing the worker sends may go to a stranger: the signals carry the
# messages' data, and on dbus-daemon whatever waits for a receiver that does
# not read is charged to the worker, which the bus stops reading at 127 MiB.
# So a stranger's match for the signals gets nothing, and a stranger that
# subscribes and then stops reading holds back nothing, while 1 MiB echoes
# (a 4 MiB WORKING event each) go out far beyond that; and a stranger that
# calls Introspect 2000 times a second for a minute without reading the
# replies (FLOOD_CALLER, the program flood-caller) gets every call refused
# by the bus, while root's Dispatch calls are served throughout and after:
# with the calls let through, dbus-daemon would stop reading the worker.
#
# With TARNWICK_POLICY_WORKER=upper, the same for the files that
# tarnwick_worker_deployment() generates: examples/upper-worker, built
# against the install and installed into it with its policy, sysusers.d
# entry and user tarnwick-upper, must be let do exactly what the echo worker
# is. Needs root.
source "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root: switches users and may create the service user"
id nobody >/dev/null 2>&1 || skip "no user nobody"

readonly DIRECTIVE=${TARNWICK_POLICY_WORKER:-echo}
readonly NAME=com.orvane.Tarnwick1.Worker1.$DIRECTIVE
readonly OBJ=/com/orvane/Tarnwick1/Worker1/$DIRECTIVE
readonly SERVICE_USER=tarnwick-$DIRECTIVE
readonly IFACE=com.orvane.Tarnwick1.Worker1
readonly DISPATCHER=com.orvane.Tarnwick1.Dispatcher1

prefix=$WORK/prefix
install_tree "$prefix"
case $DIRECTIVE in
  echo)
    program=$prefix/sbin/echo-worker
    worker_args=(-log-level info)
    cancelled=ok
    echoed() { echo "$1"; }
    ;;
  upper)
    install_example_worker "$prefix"
    program=$prefix/sbin/upper-worker
    worker_args=(-v)
    # It has no cancel handler: a Cancel the policy lets through is refused
    # by the worker itself.
    cancelled=org.freedesktop.DBus.UnknownInterface
    echoed() { tr '[:lower:]' '[:upper:]' <<<"$1"; }
    # The generated policy is the echo worker's with the names changed, and
    # its messages called messages, not echoes.
    policies=$prefix/share/dbus-1/system.d
    sed 's/Worker1\.echo/Worker1.upper/g; s/tarnwick-echo/tarnwick-upper/g; s/ echo worker/ upper worker/g
      s/ large echoes\./ large messages./' \
      "$policies/com.orvane.Tarnwick1.Worker1.echo.conf" | diff - "$policies/$NAME.conf" >&2 ||
      fail "the generated policy is not the echo worker's for another name"
    ;;
  *) fail "TARNWICK_POLICY_WORKER=$DIRECTIVE: no such worker (echo or upper)" ;;
esac

make_service_accounts "$SERVICE_USER" "$prefix"

# Clients and the worker run as other users: they must reach the socket.
chmod 0755 "$WORK"

# The system bus's default policy (as in /usr/share/dbus-1/system.conf, and
# like it without <limit>s: the buses' own defaults are a system bus's), the
# installed policy directory, and the example dispatcher policy installed as
# documentation, as docs/deploying.md has an admin copy it into the bus's policy
# directory (it lets root own the dispatcher's name).
cat >"$WORK/system.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=$WORK/system_bus_socket</listen>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
  </policy>
  <policy user="root">
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Monitoring"/>
  </policy>
  <includedir>$prefix/share/dbus-1/system.d</includedir>
  <include>$prefix/share/doc/tarnwick-echo-worker/examples/$DISPATCHER.conf</include>
</busconfig>
EOF
start_system_bus "$WORK/system.conf" "$WORK/system_bus_socket"
note "bus: ${TARNWICK_TEST_BUS:-dbus-daemon}"
grep -q "$NAME" <(cat "$prefix"/share/dbus-1/system.d/*.conf) || fail "no policy installed"

# Programs run as another user through these; setpriv execs the program, so
# the pid of a background start is the program's.
AS_NOBODY=(setpriv --reuid=nobody --regid=nogroup --init-groups --)
AS_DISPATCH_MEMBER=(setpriv --reuid=nobody --regid=nogroup
  --groups="$(getent group tarnwick-dispatch | cut -d: -f3)" --)
AS_SERVICE_USER=(setpriv --reuid=$SERVICE_USER --regid=$SERVICE_USER --init-groups --)

# Clients run as the user that the as_* wrapper around them chose.
RUNAS=()
as_nobody() {
  local RUNAS=("${AS_NOBODY[@]}")
  "$@"
}
as_dispatcher() {
  local RUNAS=("${AS_DISPATCH_MEMBER[@]}")
  "$@"
}
as_service_user() {
  local RUNAS=("${AS_SERVICE_USER[@]}")
  "$@"
}

# "ok", or the D-Bus error name a call got.
outcome() {
  local err
  if err=$("$@" 2>&1 >/dev/null); then
    echo ok
  else
    # gdbus prints "GDBus.Error:<name>: <text>".
    sed -n 's/.*GDBus\.Error:\([A-Za-z0-9_.]*\):.*/\1/p' <<<"$err" | head -n1 | grep . ||
      echo "failed: $err"
  fi
}
call() {  # call DEST PATH IFACE.METHOD ARGS...
  local dest=$1 path=$2 method=$3
  shift 3
  "${RUNAS[@]}" gdbus call --address "$BUS_ADDRESS" --dest "$dest" --object-path "$path" --method "$method" \
    -- "$@"
}
request_name() { call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.RequestName "$1" 4; }
expect() {  # expect OUTCOME DESCRIPTION COMMAND...
  local want=$1 what=$2 got
  shift 2
  got=$(outcome "$@")
  [ "$got" = "$want" ] || fail "$what: expected $want, got $got"
  note "$what: $got"
}
readonly DENIED=org.freedesktop.DBus.Error.AccessDenied
# True once the process $1, started here, has ended (a zombie until reaped).
ended() { [ "$(ps -o stat= -p "$1" 2>/dev/null | cut -c1)" = Z ] || ! kill -0 "$1" 2>/dev/null; }

# Only the service user may own the name: not nobody, not even root.
expect $DENIED "nobody requests $NAME" as_nobody request_name $NAME
expect $DENIED "root requests $NAME" request_name $NAME
expect $DENIED "a dispatch group member requests $NAME" as_dispatcher request_name $NAME
# The example dispatcher policy grants the dispatcher's name to root alone.
expect $DENIED "nobody requests $DISPATCHER" as_nobody request_name $DISPATCHER
expect $DENIED "the service user requests $DISPATCHER" as_service_user request_name $DISPATCHER
set +e
"${AS_NOBODY[@]}" env -i DBUS_SYSTEM_BUS_ADDRESS="$BUS_ADDRESS" "$program" \
  2>"$WORK/nobody-worker.err"
status=$?
set -e
[ $status -eq 1 ] || fail "$DIRECTIVE-worker as nobody: status $status, expected 1"
grep -qE "not allowed to own|own name refused by policy" "$WORK/nobody-worker.err" || {
  show "$DIRECTIVE-worker as nobody" "$WORK/nobody-worker.err"
  fail "$DIRECTIVE-worker as nobody did not fail on access"
}
note "$DIRECTIVE-worker as nobody: status 1, access denied"

# The stand-in dispatcher, as root, answers the worker's Transmit; a monitor
# records what passes.
mkfifo "$WORK/stub.in"
# Its lines are cut short: the echoes below carry 1 MiB each.
"$prefix/bin/dispatcher-stub" --address "$BUS_ADDRESS" --directive $DIRECTIVE <"$WORK/stub.in" \
  > >(stdbuf -oL cut -c1-300 >"$WORK/stub.out") 2>&1 &
STARTED_PIDS+=($!)
exec 5>"$WORK/stub.in"
wait_until 10 has_owner $DISPATCHER || {
  show "dispatcher-stub" "$WORK/stub.out"
  fail "the stand-in dispatcher did not get its name"
}
dbus-monitor --address "$BUS_ADDRESS" >"$WORK/monitor.out" 2>"$WORK/monitor.err" &
monitor_pid=$!
STARTED_PIDS+=($monitor_pid)
wait_until 10 grep -q . "$WORK/monitor.out" || fail "dbus-monitor did not start"

# The installed worker as the service user: it gets its name.
"${AS_SERVICE_USER[@]}" env -i DBUS_SYSTEM_BUS_ADDRESS="$BUS_ADDRESS" "$program" \
  "${worker_args[@]}" 2>"$WORK/worker.err" &
worker_pid=$!
STARTED_PIDS+=($worker_pid)
wait_until 10 has_owner $NAME || {
  show "$DIRECTIVE-worker" "$WORK/worker.err"
  show "bus" "$BUS_LOG"
  fail "$DIRECTIVE-worker as $SERVICE_USER did not get $NAME"
}
owner_uid=$(busctl --address="$BUS_ADDRESS" call org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus GetConnectionUnixUser s $NAME | awk '{print $2}')
[ "$owner_uid" = "$(id -u $SERVICE_USER)" ] || fail "$NAME is owned by uid $owner_uid"
note "$SERVICE_USER owns $NAME"

# Subscribers to the worker's signals, with an ordinary match rule for what
# its name sends (gdbus monitor --dest): root, a dispatch group member,
# nobody, and nobody again, who stops reading (SIGSTOP) once subscribed.
# Each prints one line per signal, cut short. They subscribe once the
# worker is there: gdbus drops what comes from a name before it learned the
# name's owner.
subscribe() {  # subscribe NAME RUNAS...
  local name=$1
  shift
  "$@" stdbuf -oL gdbus monitor --address "$BUS_ADDRESS" --dest $NAME \
    > >(stdbuf -oL cut -c1-300 >"$WORK/$name.signals") 2>"$WORK/$name.err" &
  STARTED_PIDS+=($!)
  SUBSCRIBER_PID=$!
  # gdbus asks for the name's owner after adding its match.
  wait_until 10 grep -qE "$NAME (does not have an owner|is owned by)" "$WORK/$name.signals" || {
    show "gdbus monitor as $name" "$WORK/$name.err"
    show "its output" "$WORK/$name.signals"
    fail "the subscriber $name did not start"
  }
}
subscribe root env
subscribe member "${AS_DISPATCH_MEMBER[@]}"
subscribe stranger "${AS_NOBODY[@]}"
subscribe stuck "${AS_NOBODY[@]}"
stuck_pid=$SUBSCRIBER_PID
kill -STOP $stuck_pid

# Root and the dispatch group may introspect the worker, read its properties
# (its own, its metrics, its log settings) and ping it; a stranger may not
# even ask: the bus refuses every call. The paths do not matter to the bus,
# which goes by the name.
LOGCTL=/org/freedesktop/LogControl1
LOGIFACE=org.freedesktop.LogControl1
PROPS=org.freedesktop.DBus.Properties
reads=(
  "introspects the worker|$OBJ org.freedesktop.DBus.Introspectable.Introspect"
  "introspects the log settings|$LOGCTL org.freedesktop.DBus.Introspectable.Introspect"
  "reads Features|$OBJ $PROPS.Get $IFACE Features"
  "reads the worker's properties|$OBJ $PROPS.GetAll $IFACE"
  "reads the metrics|$OBJ $PROPS.GetAll $IFACE.Metrics1"
  "reads a metric|$OBJ $PROPS.Get $IFACE.Metrics1 DispatchesAccepted"
  "reads LogLevel|$LOGCTL $PROPS.Get $LOGIFACE LogLevel"
  "reads the log settings|$LOGCTL $PROPS.GetAll $LOGIFACE"
  "pings|$OBJ org.freedesktop.DBus.Peer.Ping"
  "asks for the machine id|$OBJ org.freedesktop.DBus.Peer.GetMachineId"
)
for entry in "${reads[@]}"; do
  what=${entry%%|*}
  read -ra args <<<"${entry#*|}"
  expect $DENIED "nobody $what" as_nobody call $NAME "${args[@]}"
  expect $DENIED "the service user $what" as_service_user call $NAME "${args[@]}"
  expect ok "root $what" call $NAME "${args[@]}"
  expect ok "a dispatch group member $what" as_dispatcher call $NAME "${args[@]}"
done
# The running jobs likewise: not even their ids for a stranger.
list_jobs() { call $NAME $OBJ $IFACE.Jobs1.List 'uint64 0' 'uint32 10'; }
expect $DENIED "nobody lists the running jobs" as_nobody list_jobs
expect $DENIED "the service user lists the running jobs" as_service_user list_jobs
expect ok "root lists the running jobs" list_jobs
expect ok "a dispatch group member lists the running jobs" as_dispatcher list_jobs
# And so through tarnwickctl, as an operator runs it: 1 for what the bus or
# the worker refused.
ctl() {
  local status=0
  "${RUNAS[@]}" "$prefix/bin/tarnwickctl" --address "$BUS_ADDRESS" --directive "$DIRECTIVE" "$@" \
    >"$WORK/ctl.out" 2>"$WORK/ctl.err" || status=$?
  echo $status
}
expect_ctl() {  # expect_ctl STATUS DESCRIPTION COMMAND...
  local want=$1 what=$2 got
  shift 2
  got=$("$@")
  [ "$got" = "$want" ] || fail "$what: expected exit status $want, got $got: $(cat "$WORK/ctl.err")"
}
expect_ctl 0 "a dispatch group member runs tarnwickctl jobs" as_dispatcher ctl jobs --json
grep -q '^{"total":' "$WORK/ctl.out" || fail "tarnwickctl jobs printed: $(cat "$WORK/ctl.out")"
expect_ctl 0 "root runs tarnwickctl status" ctl status
expect_ctl 1 "nobody runs tarnwickctl jobs" as_nobody ctl jobs
grep -q AccessDenied "$WORK/ctl.err" || fail "nobody's tarnwickctl jobs: $(cat "$WORK/ctl.err")"
expect_ctl 1 "a dispatch group member runs tarnwickctl quiet" as_dispatcher ctl quiet
expect_ctl 1 "nobody runs tarnwickctl cancel" as_nobody ctl cancel some-id
features=$(as_dispatcher call $NAME $OBJ $PROPS.Get $IFACE Features)
grep -q "'Version': '1'" <<<"$features" ||
  fail "Features as read by a dispatch group member: $features"

# Root alone may set a property, and only the log level (the service user,
# which runs the worker, is not root either).
expect $DENIED "nobody sets a metric" \
  as_nobody call $NAME $OBJ $PROPS.Set $IFACE.Metrics1 DispatchesAccepted '<uint64 0>'
expect $DENIED "nobody sets RemoteContent" \
  as_nobody call $NAME $OBJ $PROPS.Set $IFACE RemoteContent '<true>'
expect $DENIED "root sets RemoteContent" call $NAME $OBJ $PROPS.Set $IFACE RemoteContent '<true>'
expect $DENIED "nobody sets LogLevel" \
  as_nobody call $NAME $LOGCTL $PROPS.Set $LOGIFACE LogLevel "<'debug'>"
expect $DENIED "the service user sets LogLevel" \
  as_service_user call $NAME $LOGCTL $PROPS.Set $LOGIFACE LogLevel "<'debug'>"
expect $DENIED "a dispatch group member sets LogLevel" \
  as_dispatcher call $NAME $LOGCTL $PROPS.Set $LOGIFACE LogLevel "<'debug'>"
expect ok "root sets LogLevel" call $NAME $LOGCTL $PROPS.Set $LOGIFACE LogLevel "<'debug'>"
level=$(call $NAME $LOGCTL $PROPS.Get $LOGIFACE LogLevel)
grep -q "'debug'" <<<"$level" || fail "LogLevel after root set debug: $level"
expect ok "root sets LogLevel back" call $NAME $LOGCTL $PROPS.Set $LOGIFACE LogLevel "<'info'>"

# Root alone may use the operators' control; quiet is undone at once, before
# the messages below. The echo worker's operator cancel goes through its own
# books of running echoes: an id that no echo runs under is refused.
CONTROL=$IFACE.Control1
controls=(
  "quiets the worker|Quiet"
  "resumes the worker|Resume"
  "cancels a job|CancelJob no-such-message"
)
for entry in "${controls[@]}"; do
  what=${entry%%|*}
  read -ra args <<<"${entry#*|}"
  args[0]=$CONTROL.${args[0]}
  expect $DENIED "nobody $what" as_nobody call $NAME $OBJ "${args[@]}"
  expect $DENIED "the service user $what" as_service_user call $NAME $OBJ "${args[@]}"
  expect $DENIED "a dispatch group member $what" as_dispatcher call $NAME $OBJ "${args[@]}"
done
expect ok "root quiets the worker" call $NAME $OBJ $CONTROL.Quiet
expect com.orvane.Tarnwick1.Worker1.Quiet "root dispatches to a quiet worker" \
  call $NAME $OBJ $IFACE.Dispatch $DIRECTIVE q1 '' '{"from": "test"}' "b'quiet'"
expect ok "root resumes the worker" call $NAME $OBJ $CONTROL.Resume
# (The echo worker cancels through its books of running echoes; the upper
# worker has no cancellation, and says so.)
case $DIRECTIVE in
  echo) not_running=org.freedesktop.DBus.Error.Failed ;;
  *) not_running=org.freedesktop.DBus.Error.NotSupported ;;
esac
expect $not_running "root cancels a job that does not run" \
  call $NAME $OBJ $CONTROL.CancelJob no-such-message

# Only root and the dispatch group may hand it messages.
dispatch() { call $NAME $OBJ $IFACE.Dispatch $DIRECTIVE "$1" '' '{"from": "test"}' "$2"; }
cancel() { call $NAME $OBJ $IFACE.Cancel $DIRECTIVE "$1" "$2"; }
expect $DENIED "nobody dispatches" as_nobody dispatch n1 "b'nobody'"
expect $DENIED "nobody cancels" as_nobody cancel n2 n1
expect $DENIED "the service user dispatches to itself" as_service_user dispatch s1 "b'self'"
expect ok "root dispatches" dispatch r1 "b'from root'"
expect ok "a dispatch group member dispatches" as_dispatcher dispatch g1 "b'from group'"
expect $cancelled "root cancels" cancel r2 no-such-message
expect $cancelled "a dispatch group member cancels" as_dispatcher cancel g2 no-such-message

# The worker's Transmit got through to the dispatcher, which answered it;
# the same call from nobody is refused.
transmit_answered() {  # $1: the data the Transmit carried
  awk -v data="array of bytes \"$1\"" '
    /^method call .*member=Transmit/ {
      call = $0; sub(/.*sender=/, "", call); sender = call; sub(/ .*/, "", sender)
      serial = $0; sub(/.* serial=/, "", serial); sub(/ .*/, "", serial); inside = 1; next
    }
    inside && /^[a-z]/ { inside = 0 }
    inside && index($0, data) { want[sender " " serial] = 1 }
    /^method return / {
      dest = $0; sub(/.*destination=/, "", dest); sub(/ .*/, "", dest)
      rs = $0; sub(/.*reply_serial=/, "", rs); sub(/ .*/, "", rs)
      if ((dest " " rs) in want) found = 1
    }
    END { exit !found }' "$WORK/monitor.out"
}
for data in "from root" "from group"; do
  wait_until 10 transmit_answered "$(echoed "$data")" || {
    show "monitor" "$WORK/monitor.out"
    show "$DIRECTIVE-worker" "$WORK/worker.err"
    show "dbus-daemon" "$BUS_LOG"
    fail "no answered Transmit of \"$data\" from the worker"
  }
  note "the worker's Transmit of \"$data\" was answered by the dispatcher"
done
expect $DENIED "nobody calls Transmit" as_nobody call $DISPATCHER /com/orvane/Tarnwick1/Dispatcher1 \
  $DISPATCHER.Transmit a id '' '@a{ss} {}' "b'x'"

# The dbus-monitor would print the echoes below in full.
stop_pid $monitor_pid

# Echoes of 1 MiB each, as many as it takes (the WORKING events alone come
# to 192 MiB) for dbus-daemon to stop reading the worker if the stuck
# stranger received them; the worker must serve them all and stop cleanly.
readonly FLOOD=48
big=$(head -c $((1 << 20)) /dev/zero | tr '\0' x)
# Written from the background: a dispatcher held up by a stalled worker
# stops reading its commands.
{
  for ((i = 1; i <= FLOOD; i++)); do printf 'dispatch f%d %s\n' $i "$big"; done
  echo "wait end f$FLOOD 60"
  echo "note flood served"
} >&5 &
STARTED_PIDS+=($!)
wait_until 120 grep -q "== flood served" "$WORK/stub.out" || {
  show "dispatcher-stub" "$WORK/stub.out"
  show "$DIRECTIVE-worker" "$WORK/worker.err"
  show "bus" "$BUS_LOG"
  fail "the worker did not serve $FLOOD echoes of 1 MiB with a stuck stranger subscribed"
}
if grep -q '^[0-9:.]* !!' "$WORK/stub.out"; then
  show "dispatcher-stub" "$WORK/stub.out"
  fail "a call of the dispatcher failed during the echoes of 1 MiB"
fi
note "$FLOOD echoes of 1 MiB served with a stuck stranger subscribed"

# A stranger that calls Introspect 2000 times a second for a minute, over
# two connections, and reads nothing. Were its calls let through, the
# worker's replies (3 KiB each) would wait for it at the bus, and
# dbus-daemon, which charges them to the worker, would stop reading the
# worker once they came to 127 MiB (after some 44,000 calls): Dispatch calls
# would get no reply for as long as the stranger went on not reading. (Two
# connections, since a receiver's own queue is capped at 127 MiB too: the
# replies for one connection alone may hit that cap first, and the bus then
# refuses the replies beyond it instead of stopping the worker.) The bus
# must refuse every call instead, and root be served throughout and after.
# Each call here may take as long as gdbus waits (25 s).
[ -x "${FLOOD_CALLER:-}" ] || fail "FLOOD_CALLER: no flood-caller (build the target flood-caller)"
readonly FLOOD_RATE=2000 FLOOD_SECONDS=60 FLOOD_CONNECTIONS=2
"${AS_NOBODY[@]}" "$FLOOD_CALLER" "$BUS_ADDRESS" $NAME $OBJ org.freedesktop.DBus.Introspectable \
  Introspect $FLOOD_RATE $FLOOD_SECONDS $FLOOD_CONNECTIONS \
  >"$WORK/flood.out" 2>"$WORK/flood.err" &
flood_pid=$!
STARTED_PIDS+=($flood_pid)
wait_until 10 grep -qx flooding "$WORK/flood.out" || {
  show "flood-caller" "$WORK/flood.err"
  fail "the flooding stranger did not connect"
}
served() {  # served ROUND: root's Dispatch and GetAll in one round get replies
  local got
  got=$(outcome dispatch "stall$1" "b'round $1'")
  [ "$got" = ok ] || fail "root's Dispatch in round $1 of the stranger's flood: $got"
  got=$(outcome call $NAME $OBJ $PROPS.GetAll $IFACE.Metrics1)
  [ "$got" = ok ] || fail "root's GetAll in round $1 of the stranger's flood: $got"
}
round=0
while ! grep -q '^flood over' "$WORK/flood.out"; do
  kill -0 $flood_pid 2>/dev/null ||
    fail "the flooding stranger ended early: $(cat "$WORK/flood.err")"
  round=$((round + 1))
  served $round
  sleep 1
done
note "root was served in $round rounds during the stranger's flood"
# And after it, with the stranger still connected, reading what waited.
for ((i = 1; i <= 3; i++)); do
  round=$((round + 1))
  served $round
done
echo "wait end stall$round 60" >&5
echo "note stall echoes ended" >&5
wait_until 90 grep -q "== stall echoes ended" "$WORK/stub.out" &&
  ! grep -q "!! .*stall$round" "$WORK/stub.out" || {
  show "dispatcher-stub" "$WORK/stub.out"
  fail "root's last echo after the stranger's flood did not end"
}
wait_until 150 ended $flood_pid || fail "the flooding stranger did not end"
wait $flood_pid || {
  show "flood-caller" "$WORK/flood.err"
  fail "the flooding stranger failed"
}
note "the stranger's flood: $(grep '^flood over' "$WORK/flood.out")"
# It got nothing from the worker, and the bus refused each of its calls.
from_worker=$(grep '^received ' "$WORK/flood.out" |
  grep -v '^received org\.freedesktop\.DBus ' || true)
[ -z "$from_worker" ] || {
  show "flood-caller" "$WORK/flood.out"
  fail "the flooding stranger received messages from the worker"
}
sent=$(sed -n 's/^flood over: \([0-9]*\) calls sent.*/\1/p' "$WORK/flood.out")
denied=$(awk -v e="$DENIED" '$1 == "received" && $3 == "error" && $4 == e { print $5 }' \
  "$WORK/flood.out")
[ -n "$sent" ] && [ "$sent" -gt 0 ] && [ "${denied:-0}" = "$sent" ] || {
  show "flood-caller" "$WORK/flood.out"
  fail "the bus did not refuse each of the stranger's calls with AccessDenied"
}
note "the bus refused all $sent of the stranger's calls; it received nothing from the worker"

# A clean stop, with the stranger still stuck.
kill -TERM $worker_pid
wait $worker_pid || fail "$DIRECTIVE-worker stopped with status $?"
echo "wait stopped 10" >&5
echo "note stopped" >&5
wait_until 20 grep -q "== stopped" "$WORK/stub.out" || fail "the dispatcher saw no STOPPED"

# What each subscriber got from the worker: its Event and PropertiesChanged
# signals, in order.
signals_of() {
  grep -E "^$OBJ: (com.orvane.Tarnwick1.Worker1.Event|org.freedesktop.DBus.Properties.PropertiesChanged) " \
    "$WORK/$1.signals" || true
}
# The subscribers print a 4 MiB line for each WORKING: they may still be at
# it. Root's last is STOPPED.
wait_until 120 grep -qF "Event (uint32 5, ''" "$WORK/root.signals" || {
  show "root's signals" "$WORK/root.signals"
  fail "root did not receive the worker's STOPPED"
}
events_seen() {  # the member has every event that root has
  [ "$(signals_of member)" = "$(signals_of root)" ]
}
wait_until 120 events_seen || {
  diff <(signals_of root) <(signals_of member) | head -n 20 >&2
  fail "a dispatch group member did not receive the worker's signals that root received"
}
root_signals=$(signals_of root)
for want in "uint32 1, 'r1'" "uint32 2, 'g1'" "uint32 2, 'f$FLOOD'" "uint32 5, ''"; do
  grep -qF "Event ($want" <<<"$root_signals" || {
    show "root's signals" "$WORK/root.signals"
    fail "root did not receive the worker's Event ($want, ...)"
  }
done
# The echo worker's DispatchedAt feature changes with every echo.
[ $DIRECTIVE != echo ] || grep -q "PropertiesChanged" <<<"$root_signals" ||
  fail "root received no PropertiesChanged"
note "root and a dispatch group member received $(wc -l <<<"$root_signals") signals of the worker, the same"
# Let the stuck one read what may wait for it.
kill -CONT $stuck_pid
sleep 1
for who in stranger stuck; do
  [ -z "$(signals_of $who)" ] || {
    show "$who's signals" "$WORK/$who.signals"
    fail "nobody ($who) received the worker's signals"
  }
done
note "nobody received none of them, reading or stuck"

# The dispatcher's own Event still reaches the worker: code 1 ends the echo
# worker (the example gives dispatcher events no meaning).
if [ $DIRECTIVE = echo ]; then
  "${AS_SERVICE_USER[@]}" env -i DBUS_SYSTEM_BUS_ADDRESS="$BUS_ADDRESS" "$program" \
    2>"$WORK/worker2.err" &
  worker_pid=$!
  STARTED_PIDS+=($worker_pid)
  wait_until 10 has_owner $NAME || fail "echo-worker did not start again"
  echo "event 1" >&5
  wait_until 10 ended $worker_pid || fail "echo-worker did not end on the dispatcher's event 1"
  set +e
  wait $worker_pid
  status=$?
  set -e
  [ $status -eq 1 ] || fail "echo-worker got the dispatcher's event 1 and exited with $status"
  note "the dispatcher's Event reaches the worker"
fi
echo "bus policy: all checks passed" >&2
