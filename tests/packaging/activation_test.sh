#!/usr/bin/env bash
# D-Bus activation with the installed activation file: a private bus of the
# system type, whose service directory is the installed system-services
# directory, starts the installed echo-worker when its name is called, and
# the call succeeds.
#
# The file is used as installed (its Exec= names the program in the test's
# prefix). This bus has no activation helper and no systemd, so it runs Exec=
# itself, as its own user: User= and SystemdService= are what the real
# system bus honours (through dbus-daemon-launch-helper or systemd) and are
# only checked for their values here. The bus's policy lets everyone do
# everything; the real policy is the bus_policy test's business.
source "$(dirname "$0")/lib.sh"

readonly NAME=com.orvane.Tarnwick1.Worker1.echo
readonly OBJ=/com/orvane/Tarnwick1/Worker1/echo
readonly IFACE=com.orvane.Tarnwick1.Worker1

prefix=$WORK/prefix
install_tree "$prefix"
servicedir=$prefix/share/dbus-1/system-services
service=$servicedir/$NAME.service
[ -f "$service" ] || fail "no activation file at $service"

# What the real system bus relies on.
value() { sed -n "s/^$1=//p" "$service"; }
[ "$(value Name)" = "$NAME" ] || fail "Name= is '$(value Name)'"
[ "$(value Exec)" = "$prefix/sbin/echo-worker" ] || fail "Exec= is '$(value Exec)'"
[ "$(value User)" = tarnwick-echo ] || fail "User= is '$(value User)'"
[ "$(value SystemdService)" = echo-worker.service ] ||
  fail "SystemdService= is '$(value SystemdService)'"
[ -f "$prefix/lib/systemd/system/$(value SystemdService)" ] ||
  fail "SystemdService= names a unit that is not installed"

write_activation_bus_conf "$WORK/system.conf" "$WORK/system_bus_socket" "$servicedir"
# The activated worker inherits the daemon's environment; a session bus
# address there would take it elsewhere. The bus gives it
# DBUS_SYSTEM_BUS_ADDRESS (its own address) and DBUS_STARTER_ADDRESS.
start_bus "$WORK/system.conf" env -u DBUS_SESSION_BUS_ADDRESS -u DBUS_SYSTEM_BUS_ADDRESS

bus() {
  busctl --address="$BUS_ADDRESS" call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus "$@"
}
bus ListActivatableNames | grep -q "\"$NAME\"" || {
  show "dbus-daemon" "$BUS_LOG"
  fail "$NAME is not activatable"
}
! has_owner $NAME || fail "$NAME has an owner before any call"

# The first call to the name starts the worker and gets its answer.
features=$(busctl --address="$BUS_ADDRESS" --timeout=20 get-property $NAME $OBJ $IFACE Features) || {
  show "dbus-daemon" "$BUS_LOG"
  fail "reading Features through activation failed"
}
grep -q '"Version" "1"' <<<"$features" || fail "Features: $features"
note "Features through activation: $features"

worker_pid=$(bus GetConnectionUnixProcessID s $NAME | awk '{print $2}')
[ -n "$worker_pid" ] || fail "no pid for $NAME"
# The activated worker is no child of this script (the bus starts it
# detached): it is ended by its pid, here or at cleanup.
CLEANUP_HOOKS+=("kill -KILL $worker_pid 2>/dev/null")
exe=$(readlink "/proc/$worker_pid/exe")
[ "$exe" = "$prefix/sbin/echo-worker" ] || fail "the owner of $NAME runs $exe"
note "activated: pid $worker_pid, $exe"

# It serves: a ping to the name reaches the same process.
busctl --address="$BUS_ADDRESS" call $NAME $OBJ org.freedesktop.DBus.Peer Ping ||
  fail "ping after activation failed"
[ "$(bus GetConnectionUnixProcessID s $NAME | awk '{print $2}')" = "$worker_pid" ] ||
  fail "a second worker was started"

kill -TERM "$worker_pid"
wait_until 10 bash -c "! kill -0 $worker_pid 2>/dev/null || ps -o stat= -p $worker_pid | grep -q Z" ||
  fail "the activated worker did not stop on SIGTERM"
wait_until 10 bash -c "! busctl --address='$BUS_ADDRESS' call org.freedesktop.DBus \
  /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s $NAME | grep -q true" ||
  fail "$NAME still has an owner after the worker stopped"
echo "activation: all checks passed" >&2
