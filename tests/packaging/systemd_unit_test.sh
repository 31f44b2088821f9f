#!/usr/bin/env bash
# The installed systemd unit and sysusers.d file, checked with systemd's own
# tools. None of them needs systemd running as PID 1: `systemd-analyze
# verify` loads the unit into a private, offline manager, checks its syntax,
# its dependencies (dbus.socket, from Type=dbus), that ExecStart= is an
# executable file and that the man page named by Documentation= exists (here
# the installed one, through MANPATH); `systemd-analyze security --offline`
# rates the sandbox; `systemd-sysusers --root` applies the sysusers.d file to
# an empty /etc.
#
# The same for the files that tarnwick_worker_deployment() generates for
# another worker: examples/upper-worker, built against the install and
# installed into it, gets a unit as clean and rated exactly as the echo
# worker's, and its own user. What is generated for a worker speaks of that
# worker alone: nothing in the example's files names the echo worker.
source "$(dirname "$0")/lib.sh"

prefix=$WORK/prefix
install_tree "$prefix"
install_example_worker "$prefix"

# check_names DIRECTIVE: the deployment files of the worker for DIRECTIVE
# name no other worker, and no environment variable but the options variable
# the unit sets and those its program reads (found in the program's strings).
check_names() {
  local directive=$1 file text var name bad=0
  local files=(
    "$prefix/lib/systemd/system/$directive-worker.service"
    "$prefix/lib/sysusers.d/tarnwick-$directive.conf"
    "$prefix/share/dbus-1/system.d/com.orvane.Tarnwick1.Worker1.$directive.conf"
    "$prefix/share/dbus-1/system-services/com.orvane.Tarnwick1.Worker1.$directive.service"
    "$prefix/etc/default/$directive-worker")
  var=$(tr '[:lower:]' '[:upper:]' <<<"${directive}_WORKER_OPTS")
  strings "$prefix/sbin/$directive-worker" >"$WORK/$directive.strings"
  for file in "${files[@]}"; do
    [ -f "$file" ] || fail "no $file"
    # The prefix is a temp path of random letters: left out.
    text=$(sed "s|$prefix||g" "$file")
    if [ "$directive" != echo ] && grep -in 'echo' <<<"$text" >"$WORK/names"; then
      show "${file#"$prefix"/} names the echo worker" "$WORK/names"
      bad=1
    fi
    for name in $(grep -oE '\b[A-Z][A-Z0-9]*_WORKER_[A-Z0-9_]+' <<<"$text" | sort -u); do
      [ "$name" = "$var" ] || grep -qx "$name" "$WORK/$directive.strings" || {
        echo "${file#"$prefix"/} names $name, which $directive-worker does not read" >&2
        bad=1
      }
    done
  done
  [ $bad -eq 0 ] || fail "the deployment files of the $directive worker name what is not its own"
  note "the $directive worker's deployment files name its own things alone"
}
check_names echo
check_names upper

command -v systemd-analyze >/dev/null || skip "no systemd-analyze"

# check_unit DIRECTIVE: the unit of the worker for DIRECTIVE; sets EXPOSURE
# to its exposure rating.
check_unit() {
  local directive=$1
  local unit=$prefix/lib/systemd/system/$directive-worker.service
  [ -f "$unit" ] || fail "no unit $unit"
  note "$directive-worker.service"

  # verify reports most problems (unknown keys, bad values) as warnings and
  # still exits 0: any output at all is a failure.
  MANPATH=$prefix/share/man SYSTEMD_LOG_COLOR=0 \
    systemd-analyze verify --man=yes --generators=no "$unit" >"$WORK/verify.out" 2>&1 || {
    show "systemd-analyze verify" "$WORK/verify.out"
    fail "systemd-analyze verify failed"
  }
  if [ -s "$WORK/verify.out" ]; then
    show "systemd-analyze verify" "$WORK/verify.out"
    fail "systemd-analyze verify complained"
  fi
  note "systemd-analyze verify: clean"

  # verify must see a missing program, or this test shows nothing.
  sed "s|^ExecStart=$prefix/sbin/$directive-worker|ExecStart=$prefix/sbin/no-such-worker|" "$unit" \
    >"$WORK/$directive-worker.service"
  if MANPATH=$prefix/share/man systemd-analyze verify --generators=no \
    "$WORK/$directive-worker.service" >/dev/null 2>&1; then
    fail "systemd-analyze verify accepted a unit whose program is missing"
  fi

  # The sandbox: systemd's exposure rating (0 best, 10 worst) must stay "OK"
  # and low; 1.5 leaves room for what systemd adds to its rating later.
  systemd-analyze security --offline=yes --threshold=15 --no-pager "$unit" \
    >"$WORK/security.out" 2>&1 || {
    show "systemd-analyze security" "$WORK/security.out"
    fail "the unit's exposure level is above 1.5"
  }
  note "$(grep 'Overall exposure' "$WORK/security.out")"
  EXPOSURE=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' "$WORK/security.out")
  [ -n "$EXPOSURE" ] || fail "no exposure level in systemd-analyze security's output"

  # The names that the bus policy and the activation file rely on.
  value() { sed -n "s/^$1=//p" "$unit" | tail -n1; }
  [ "$(value BusName)" = com.orvane.Tarnwick1.Worker1.$directive ] ||
    fail "BusName= is '$(value BusName)'"
  [ "$(value User)" = tarnwick-$directive ] || fail "User= is '$(value User)'"
  [ "$(value Group)" = tarnwick-$directive ] || fail "Group= is '$(value Group)'"
  [ "$(value EnvironmentFile)" = "-$prefix/etc/default/$directive-worker" ] ||
    fail "EnvironmentFile= is '$(value EnvironmentFile)'"
  [ -f "$prefix/etc/default/$directive-worker" ] || fail "no options file $directive-worker"
  var=$(tr '[:lower:]' '[:upper:]' <<<"${directive}_WORKER_OPTS")
  [ "$(value ExecStart)" = "$prefix/sbin/$directive-worker \$$var" ] ||
    fail "ExecStart= is '$(value ExecStart)'"
  grep -qx "$var=\"\"" "$prefix/etc/default/$directive-worker" ||
    fail "the options file does not set $var"
  for key in TimeoutStopSec MemoryHigh MemoryMax RestartPreventExitStatus; do
    [ -n "$(value $key)" ] || fail "no $key="
  done
  # The worker's threads are capped: a number, not infinity.
  [[ "$(value TasksMax)" =~ ^[1-9][0-9]*$ ]] || fail "TasksMax= is '$(value TasksMax)'"
  # The worker's loop pings a watchdog, and only the worker may notify.
  [[ "$(value WatchdogSec)" =~ ^[1-9][0-9]*(s|min)?$ ]] || fail "WatchdogSec= is '$(value WatchdogSec)'"
  [ "$(value NotifyAccess)" = main ] || fail "NotifyAccess= is '$(value NotifyAccess)'"
  # A failure at every start is bounded: the starts a loop makes within the
  # start-limit interval (one every RestartSec) exceed the burst, so systemd
  # gives up instead of restarting forever.
  seconds() { case $1 in *min) echo $((${1%min} * 60)) ;; *s) echo "${1%s}" ;; *) echo "$1" ;; esac; }
  burst=$(value StartLimitBurst)
  interval=$(seconds "$(value StartLimitIntervalSec)")
  restart=$(seconds "$(value RestartSec)")
  [[ "$burst" =~ ^[1-9][0-9]*$ ]] || fail "StartLimitBurst= is '$burst'"
  [[ "$interval" =~ ^[1-9][0-9]*$ && "$restart" =~ ^[1-9][0-9]*$ ]] ||
    fail "StartLimitIntervalSec= or RestartSec= is not a number of seconds"
  [ $((burst * restart)) -lt "$interval" ] ||
    fail "a start-up loop ($burst starts, one every ${restart}s) never reaches the start limit of ${interval}s"
  note "start limit: $burst starts within ${interval}s"
  # The worker reaches the bus through a unix socket: no private network.
  [ -z "$(value PrivateNetwork)" ] || fail "PrivateNetwork= is set"

  # The sysusers.d file creates the service user (a system account without a
  # login shell) and the dispatch group.
  local user=tarnwick-$directive root=$WORK/root-$directive
  mkdir -p "$root/etc"
  systemd-sysusers --root="$root" "$prefix/lib/sysusers.d/$user.conf" \
    >"$WORK/sysusers.out" 2>&1 || {
    show "systemd-sysusers" "$WORK/sysusers.out"
    fail "systemd-sysusers failed"
  }
  IFS=: read -r name _ uid gid _ home shell < <(grep "^$user:" "$root/etc/passwd") ||
    fail "no $user in passwd"
  [ "$uid" -lt 1000 ] || fail "$user is not a system user (uid $uid)"
  [ "$shell" = /usr/sbin/nologin ] || [ "$shell" = /sbin/nologin ] ||
    fail "$user has the shell $shell"
  [ "$home" = / ] || fail "$user has the home $home"
  grep -q "^$user:x:$gid:" "$root/etc/group" || fail "$user has no group of its own"
  grep -q '^tarnwick-dispatch:' "$root/etc/group" || fail "no group tarnwick-dispatch"
  note "sysusers.d: $name (uid $uid), tarnwick-dispatch"

  # The activation file starts this unit.
  local service=$prefix/share/dbus-1/system-services/com.orvane.Tarnwick1.Worker1.$directive.service
  [ "$(sed -n 's/^SystemdService=//p' "$service")" = $directive-worker.service ] ||
    fail "the activation file does not start $directive-worker.service"
  [ "$(sed -n 's/^Exec=//p' "$service")" = "$prefix/sbin/$directive-worker" ] ||
    fail "the activation file runs '$(sed -n 's/^Exec=//p' "$service")'"
}

check_unit echo
echo_exposure=$EXPOSURE
check_unit upper
[ "$EXPOSURE" = "$echo_exposure" ] ||
  fail "the generated unit is rated $EXPOSURE, the echo worker's $echo_exposure"
note "both units rated $EXPOSURE"

echo "systemd unit: all checks passed" >&2
