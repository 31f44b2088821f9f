#!/usr/bin/env bash
# The Debian package's life on this machine: install, enable, activate,
# purge. It installs the package that the deb_package test built (a fixture
# of this test) with dpkg, enables the unit as an admin would, and has a
# private bus of the system type start the installed worker by D-Bus
# activation, as the bus's activation helper does where systemd does not
# run: as the service user. Purging must then leave no worker running and
# no file of the package (the enable link and its conffile included); the
# service user and the dispatch group stay, as Debian's convention is.
#
# Needs root and a machine where the package is not installed; whatever
# this test installs or creates, it removes.
source "$(dirname "$0")/lib.sh"

readonly PKG=tarnwick-echo-worker
readonly NAME=com.orvane.Tarnwick1.Worker1.echo
readonly OBJ=/com/orvane/Tarnwick1/Worker1/echo
readonly IFACE=com.orvane.Tarnwick1.Worker1

[ "$(id -u)" -eq 0 ] || skip "needs root: installs a package"
command -v dpkg >/dev/null || skip "no dpkg"
installed() { dpkg-query -W -f='${Status}' $PKG 2>/dev/null | grep -q "ok installed"; }
! installed || skip "$PKG is installed on this machine; this test installs and purges it"
build=${DEB_BUILD_DIR:-$BUILD_DIR/tests/packaging/deb-build}
debs=("$build"/packages/*.deb)
[ -f "${debs[0]}" ] || fail "no package in $build/packages (the deb_package test builds it)"

# Leave the machine as found: the package purged, accounts it made removed.
accounts_before=$(getent passwd tarnwick-echo; getent group tarnwick-echo tarnwick-dispatch || true)
restore_machine() {
  if dpkg-query -W $PKG >/dev/null 2>&1; then dpkg --purge $PKG >/dev/null 2>&1 || true; fi
  if [ -z "$accounts_before" ]; then
    userdel tarnwick-echo 2>/dev/null || true
    groupdel tarnwick-echo 2>/dev/null || true
    groupdel tarnwick-dispatch 2>/dev/null || true
  fi
}
CLEANUP_HOOKS+=(restore_machine)

dpkg -i "${debs[0]}" >"$WORK/install.log" 2>&1 || {
  show "dpkg -i" "$WORK/install.log"
  fail "installing the package failed"
}
dpkg-query -L $PKG | while read -r f; do [ -d "$f" ] || echo "$f"; done >"$WORK/files"
grep -qx /usr/sbin/echo-worker "$WORK/files" || fail "dpkg lists no /usr/sbin/echo-worker"
getent passwd tarnwick-echo >/dev/null || fail "installing created no user tarnwick-echo"
note "installed $(basename "${debs[0]}"): $(wc -l <"$WORK/files") files"

# The catalog of the worker's events is read in: journalctl -x explains them.
readonly REFUSED_ID=ebf5fc7efc5a49c488263076091cf363
if command -v journalctl >/dev/null; then
  journalctl --list-catalog "$REFUSED_ID" 2>/dev/null | grep -q "^$REFUSED_ID tarnwick: " ||
    fail "the installed catalog is not in the journal's catalog database"
  note "catalog read in"
fi

# An admin enables the service (systemctl works on the unit files whether
# systemd runs or not).
wants=/etc/systemd/system/multi-user.target.wants/echo-worker.service
if command -v systemctl >/dev/null; then
  systemctl enable echo-worker.service >"$WORK/enable.log" 2>&1 || {
    show "systemctl enable" "$WORK/enable.log"
    fail "systemctl enable echo-worker failed"
  }
  [ -L "$wants" ] || fail "systemctl enable made no $wants"
  note "enabled: $wants"
fi

# The worker, started by activation from the installed activation file, as
# the service user: the bus runs as that user, so Exec= does too.
chmod 0755 "$WORK"
mkdir "$WORK/bus"
chown tarnwick-echo: "$WORK/bus"
write_activation_bus_conf "$WORK/system.conf" "$WORK/bus/system_bus_socket" \
  /usr/share/dbus-1/system-services
chmod 0644 "$WORK/system.conf"
start_bus "$WORK/system.conf" env -u DBUS_SESSION_BUS_ADDRESS -u DBUS_SYSTEM_BUS_ADDRESS \
  setpriv --reuid=tarnwick-echo --regid=tarnwick-echo --init-groups --
features=$(busctl --address="$BUS_ADDRESS" --timeout=20 get-property $NAME $OBJ $IFACE Features) || {
  show "dbus-daemon" "$BUS_LOG"
  fail "reading Features through activation failed"
}
worker_pid=$(busctl --address="$BUS_ADDRESS" call org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus GetConnectionUnixProcessID s $NAME | awk '{print $2}')
[ -n "$worker_pid" ] || fail "no pid for $NAME"
CLEANUP_HOOKS+=("kill -KILL $worker_pid 2>/dev/null")
[ "$(readlink "/proc/$worker_pid/exe")" = /usr/sbin/echo-worker ] ||
  fail "the owner of $NAME runs $(readlink "/proc/$worker_pid/exe")"
[ "$(stat -c %U "/proc/$worker_pid")" = tarnwick-echo ] ||
  fail "the activated worker runs as $(stat -c %U "/proc/$worker_pid")"
note "activated: pid $worker_pid as tarnwick-echo, Features $features"

dpkg --purge $PKG >"$WORK/purge.log" 2>&1 || {
  show "dpkg --purge" "$WORK/purge.log"
  fail "purging the package failed"
}
! installed || fail "$PKG is still installed after purge"

# No worker left: not the activated one (a zombie until the bus reaps it is
# gone), nor any other process of the program.
if kill -0 "$worker_pid" 2>/dev/null && [ "$(ps -o stat= -p "$worker_pid" | cut -c1)" != Z ]; then
  fail "the activated worker (pid $worker_pid) still runs after purge"
fi
for exe in /proc/[0-9]*/exe; do
  case $(readlink "$exe" 2>/dev/null) in
    "/usr/sbin/echo-worker" | "/usr/sbin/echo-worker (deleted)")
      fail "a worker still runs after purge: ${exe%/exe}" ;;
  esac
done
note "no worker runs after purge"

# No file of the package left, nor anything its scripts or the admin's
# enable made.
while read -r f; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is still there after purge"
done <"$WORK/files"
for f in /etc/default/echo-worker "$wants" /etc/systemd/system/echo-worker.service; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is still there after purge"
done
if [ -d /var/lib/systemd/deb-systemd-helper-enabled ]; then
  left=$(find /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
    -name '*echo-worker*' 2>/dev/null || true)
  [ -z "$left" ] || fail "deb-systemd-helper state left after purge: $left"
fi
note "no file of the package left"
if command -v journalctl >/dev/null; then
  ! journalctl --list-catalog 2>/dev/null | grep -q "^$REFUSED_ID " ||
    fail "the catalog's entries are still in the journal's catalog database after purge"
fi

# The accounts stay.
getent passwd tarnwick-echo >/dev/null || fail "purge removed the user tarnwick-echo"
getent group tarnwick-dispatch >/dev/null || fail "purge removed the group tarnwick-dispatch"

echo "deb lifecycle: all checks passed" >&2
