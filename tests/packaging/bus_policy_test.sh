#!/usr/bin/env bash
# The installed system bus policy, enforced by a real dbus-daemon configured
# like the system bus (deny by default): who may own the worker's name, who
# may hand it messages, what anyone may do, and that the worker may call the
# dispatcher's Transmit. Runs the installed echo-worker as the service user
# (created with the installed sysusers.d file when missing, and removed again
# afterwards), and the clients as root, as nobody, and as nobody with the
# dispatch group. Needs root.
source "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root: switches users and may create the service user"
id nobody >/dev/null 2>&1 || skip "no user nobody"

readonly NAME=com.orvane.Tarnwick1.Worker1.echo
readonly OBJ=/com/orvane/Tarnwick1/Worker1/echo
readonly IFACE=com.orvane.Tarnwick1.Worker1
readonly DISPATCHER=com.orvane.Tarnwick1.Dispatcher1

prefix=$WORK/prefix
install_tree "$prefix"

# The service user and the dispatch group, from the installed sysusers.d
# file; whatever this test creates, it removes.
created_user=no created_group=no created_user_group=no
getent passwd tarnwick-echo >/dev/null || created_user=yes
getent group tarnwick-echo >/dev/null || created_user_group=yes
getent group tarnwick-dispatch >/dev/null || created_group=yes
remove_accounts() {
  if [ $created_user = yes ]; then userdel tarnwick-echo 2>/dev/null || true; fi
  if [ $created_user_group = yes ] && getent group tarnwick-echo >/dev/null; then
    groupdel tarnwick-echo 2>/dev/null || true
  fi
  if [ $created_group = yes ]; then groupdel tarnwick-dispatch 2>/dev/null || true; fi
}
CLEANUP_HOOKS+=(remove_accounts)
systemd-sysusers "$prefix/lib/sysusers.d/tarnwick-echo.conf" >/dev/null 2>&1 ||
  fail "systemd-sysusers could not create the accounts"
getent passwd tarnwick-echo >/dev/null || fail "no user tarnwick-echo after systemd-sysusers"
getent group tarnwick-dispatch >/dev/null || fail "no group tarnwick-dispatch after systemd-sysusers"

# Clients and the worker run as other users: they must reach the socket.
chmod 0755 "$WORK"

# The system bus's default policy (as in /usr/share/dbus-1/system.conf), the
# installed policy directory, and the example dispatcher policy installed as
# documentation, as the README has an admin copy it into the bus's policy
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
start_bus "$WORK/system.conf"
grep -q "$NAME" <(cat "$prefix"/share/dbus-1/system.d/*.conf) || fail "no policy installed"

# Programs run as another user through these; setpriv execs the program, so
# the pid of a background start is the program's.
AS_NOBODY=(setpriv --reuid=nobody --regid=nogroup --init-groups --)
AS_DISPATCH_MEMBER=(setpriv --reuid=nobody --regid=nogroup
  --groups="$(getent group tarnwick-dispatch | cut -d: -f3)" --)
AS_SERVICE_USER=(setpriv --reuid=tarnwick-echo --regid=tarnwick-echo --init-groups --)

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

# Only the service user may own the name: not nobody, not even root.
expect $DENIED "nobody requests $NAME" as_nobody request_name $NAME
expect $DENIED "root requests $NAME" request_name $NAME
expect $DENIED "a dispatch group member requests $NAME" as_dispatcher request_name $NAME
# The example dispatcher policy grants the dispatcher's name to root alone.
expect $DENIED "nobody requests $DISPATCHER" as_nobody request_name $DISPATCHER
expect $DENIED "the service user requests $DISPATCHER" as_service_user request_name $DISPATCHER
set +e
"${AS_NOBODY[@]}" env -i DBUS_SYSTEM_BUS_ADDRESS="$BUS_ADDRESS" "$prefix/sbin/echo-worker" \
  2>"$WORK/nobody-worker.err"
status=$?
set -e
[ $status -eq 1 ] || fail "echo-worker as nobody: status $status, expected 1"
grep -q "not allowed to own" "$WORK/nobody-worker.err" || {
  show "echo-worker as nobody" "$WORK/nobody-worker.err"
  fail "echo-worker as nobody did not fail on access"
}
note "echo-worker as nobody: status 1, access denied"

# The stand-in dispatcher, as root, answers the worker's Transmit; a monitor
# records what passes.
mkfifo "$WORK/stub.in"
"$prefix/bin/dispatcher-stub" --address "$BUS_ADDRESS" <"$WORK/stub.in" >"$WORK/stub.out" 2>&1 &
STARTED_PIDS+=($!)
exec 5>"$WORK/stub.in"
wait_until 10 has_owner $DISPATCHER || {
  show "dispatcher-stub" "$WORK/stub.out"
  fail "the stand-in dispatcher did not get its name"
}
dbus-monitor --address "$BUS_ADDRESS" >"$WORK/monitor.out" 2>"$WORK/monitor.err" &
STARTED_PIDS+=($!)
wait_until 10 grep -q . "$WORK/monitor.out" || fail "dbus-monitor did not start"

# The installed worker as the service user: it gets its name.
"${AS_SERVICE_USER[@]}" env -i DBUS_SYSTEM_BUS_ADDRESS="$BUS_ADDRESS" "$prefix/sbin/echo-worker" \
  -log-level info 2>"$WORK/worker.err" &
worker_pid=$!
STARTED_PIDS+=($worker_pid)
wait_until 10 has_owner $NAME || {
  show "echo-worker" "$WORK/worker.err"
  show "dbus-daemon" "$BUS_LOG"
  fail "echo-worker as tarnwick-echo did not get $NAME"
}
owner_uid=$(busctl --address="$BUS_ADDRESS" call org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus GetConnectionUnixUser s $NAME | awk '{print $2}')
[ "$owner_uid" = "$(id -u tarnwick-echo)" ] || fail "$NAME is owned by uid $owner_uid"
note "tarnwick-echo owns $NAME"

# Anyone may introspect, read properties and ping; nobody may set them.
expect ok "nobody introspects" as_nobody call $NAME $OBJ org.freedesktop.DBus.Introspectable.Introspect
expect ok "nobody reads Features" \
  as_nobody call $NAME $OBJ org.freedesktop.DBus.Properties.Get $IFACE Features
expect ok "nobody reads all properties" \
  as_nobody call $NAME $OBJ org.freedesktop.DBus.Properties.GetAll $IFACE
expect ok "nobody pings" as_nobody call $NAME $OBJ org.freedesktop.DBus.Peer.Ping
expect $DENIED "nobody sets RemoteContent" \
  as_nobody call $NAME $OBJ org.freedesktop.DBus.Properties.Set $IFACE RemoteContent '<true>'
features=$(as_nobody call $NAME $OBJ org.freedesktop.DBus.Properties.Get $IFACE Features)
grep -q "'Version': '1'" <<<"$features" || fail "Features as read by nobody: $features"

# The log settings: anyone reads them, only root changes the level (the
# service user, which runs the worker, is not root either).
LOGCTL=/org/freedesktop/LogControl1
LOGIFACE=org.freedesktop.LogControl1
expect ok "nobody reads LogLevel" \
  as_nobody call $NAME $LOGCTL org.freedesktop.DBus.Properties.Get $LOGIFACE LogLevel
expect $DENIED "nobody sets LogLevel" \
  as_nobody call $NAME $LOGCTL org.freedesktop.DBus.Properties.Set $LOGIFACE LogLevel "<'debug'>"
expect $DENIED "the service user sets LogLevel" as_service_user \
  call $NAME $LOGCTL org.freedesktop.DBus.Properties.Set $LOGIFACE LogLevel "<'debug'>"
expect ok "root sets LogLevel" \
  call $NAME $LOGCTL org.freedesktop.DBus.Properties.Set $LOGIFACE LogLevel "<'debug'>"
level=$(call $NAME $LOGCTL org.freedesktop.DBus.Properties.Get $LOGIFACE LogLevel)
grep -q "'debug'" <<<"$level" || fail "LogLevel after root set debug: $level"
expect ok "root sets LogLevel back" \
  call $NAME $LOGCTL org.freedesktop.DBus.Properties.Set $LOGIFACE LogLevel "<'info'>"

# Only root and the dispatch group may hand it messages.
dispatch() { call $NAME $OBJ $IFACE.Dispatch echo "$1" '' '{"from": "test"}' "$2"; }
cancel() { call $NAME $OBJ $IFACE.Cancel echo "$1" "$2"; }
expect $DENIED "nobody dispatches" as_nobody dispatch n1 "b'nobody'"
expect $DENIED "nobody cancels" as_nobody cancel n2 n1
expect $DENIED "the service user dispatches to itself" as_service_user dispatch s1 "b'self'"
expect ok "root dispatches" dispatch r1 "b'from root'"
expect ok "a dispatch group member dispatches" as_dispatcher dispatch g1 "b'from group'"
expect ok "root cancels" cancel r2 no-such-message
expect ok "a dispatch group member cancels" as_dispatcher cancel g2 no-such-message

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
  wait_until 10 transmit_answered "$data" || {
    show "monitor" "$WORK/monitor.out"
    show "echo-worker" "$WORK/worker.err"
    show "dbus-daemon" "$BUS_LOG"
    fail "no answered Transmit of \"$data\" from the worker"
  }
  note "the worker's Transmit of \"$data\" was answered by the dispatcher"
done
expect $DENIED "nobody calls Transmit" as_nobody call $DISPATCHER /com/orvane/Tarnwick1/Dispatcher1 \
  $DISPATCHER.Transmit a id '' '@a{ss} {}' "b'x'"

# A clean stop.
kill -TERM $worker_pid
wait $worker_pid || fail "echo-worker stopped with status $?"
echo "bus policy: all checks passed" >&2
