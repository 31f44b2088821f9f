#!/usr/bin/env bash
# tarnwick-run-session --system with a worker's installed policy: a
# system-type bus that other users reach, where the policy holds as on a
# system bus. The echo worker runs as its service user; a stranger's
# Dispatch and property read are refused by the bus (AccessDenied), a member
# of the dispatch group's are answered. Needs root (it switches users and
# may create the accounts); dbus-daemon only.
source "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root: switches users and may create the service user"
id nobody >/dev/null 2>&1 || skip "no user nobody"
[ "${TARNWICK_TEST_BUS:-dbus-daemon}" = dbus-daemon ] || skip "--system is dbus-daemon's"

readonly NAME=com.orvane.Tarnwick1.Worker1.echo
prefix=$WORK/prefix
install_tree "$prefix"
make_service_accounts tarnwick-echo "$prefix"
chmod 0755 "$WORK"

# What runs on the bus, as root: the worker as its service user, then the
# calls of a stranger and of a member of the group, each printing its
# outcome (ok, or the error name).
cat >"$WORK/inside.sh" <<INSIDE
set -u
export DBUS_SESSION_BUS_ADDRESS
[ "\$DBUS_SYSTEM_BUS_ADDRESS" = "\$DBUS_SESSION_BUS_ADDRESS" ] || { echo "no system bus address"; exit 3; }
setpriv --reuid=tarnwick-echo --regid=tarnwick-echo --init-groups -- \\
  "$prefix/sbin/echo-worker" 2>"$WORK/worker.err" &
worker=\$!
for i in \$(seq 200); do
  busctl --address="\$DBUS_SESSION_BUS_ADDRESS" status $NAME >/dev/null 2>&1 && break
  sleep 0.05
done
outcome() {  # outcome WHO COMMAND...
  local who=\$1 err
  shift
  if err=\$("\$@" 2>&1 >/dev/null); then echo "\$who ok"; else
    echo "\$who \$(grep -o 'org\.freedesktop\.DBus\.Error\.[A-Za-z]*' <<<"\$err" | head -n1)"; fi
}
stranger=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
member=(setpriv --reuid=nobody --regid=nogroup --groups=\$(getent group tarnwick-dispatch | cut -d: -f3) --)
for who in stranger member; do
  declare -n as=\$who
  outcome "\$who dispatch" "\${as[@]}" gdbus call --address "\$DBUS_SESSION_BUS_ADDRESS" \\
    --dest $NAME --object-path /com/orvane/Tarnwick1/Worker1/echo \\
    --method com.orvane.Tarnwick1.Worker1.Dispatch echo m-\$who '' '{}' '[byte 0x68]'
  outcome "\$who getall" "\${as[@]}" gdbus call --address "\$DBUS_SESSION_BUS_ADDRESS" \\
    --dest $NAME --object-path /com/orvane/Tarnwick1/Worker1/echo \\
    --method org.freedesktop.DBus.Properties.GetAll com.orvane.Tarnwick1.Worker1
done
kill -TERM \$worker
wait \$worker
INSIDE

"$BUILD_DIR/tools/tarnwick-run-session" --system \
  --policy "$prefix/share/dbus-1/system.d/$NAME.conf" -- bash "$WORK/inside.sh" \
  >"$WORK/outcomes" 2>"$WORK/run.err" || {
  show "outcomes" "$WORK/outcomes"
  show "tarnwick-run-session" "$WORK/run.err"
  show "worker" "$WORK/worker.err"
  fail "the run on a system-type bus failed"
}
cat >"$WORK/expected" <<EXPECTED
stranger dispatch org.freedesktop.DBus.Error.AccessDenied
stranger getall org.freedesktop.DBus.Error.AccessDenied
member dispatch ok
member getall ok
EXPECTED
diff -u "$WORK/expected" "$WORK/outcomes" >&2 || {
  show "worker" "$WORK/worker.err"
  fail "the policy did not hold on the --system bus as on a system bus"
}
note "a stranger is refused and a member of tarnwick-dispatch answered, on --system"

# Without --system the bus is its user's alone, and --policy needs --system.
status=0
"$BUILD_DIR/tools/tarnwick-run-session" --policy "$prefix/share/dbus-1/system.d/$NAME.conf" \
  -- true 2>"$WORK/usage.err" || status=$?
[ $status -eq 2 ] || fail "--policy without --system: status $status, not 2"
grep -q -- "--policy needs --system" "$WORK/usage.err" || fail "no word on --policy without --system"
echo "run-session --system: all checks passed" >&2
