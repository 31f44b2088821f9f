# Sourced by the packaging tests. Gives each test a temp dir that is removed
# at exit, stops at exit the processes it started (by pid), installs the
# build tree into a fresh prefix, and starts private dbus-daemons.
#
# From the environment (set by tests/packaging/CMakeLists.txt): SOURCE_DIR,
# BUILD_DIR, CMAKE, CPACK, CXX, GENERATOR, MAKE_PROGRAM, LIBDIR, BUILD_TYPE.
set -euo pipefail

: "${SOURCE_DIR:?}" "${BUILD_DIR:?}"
CMAKE=${CMAKE:-cmake}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*" >&2
  exit 77
}
note() { echo "-- $*" >&2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-pkg.XXXXXX")
STARTED_PIDS=()
CLEANUP_HOOKS=()

# Ends a process: SIGTERM, then SIGKILL if it is still there after 3 s.
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 60); do
    kill -0 "$pid" 2>/dev/null || break
    # A child of this shell stays a zombie (and kill -0 succeeds) until reaped.
    if [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" = Z ]; then break; fi
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

_cleanup() {
  local rc=$? i hook
  trap - EXIT
  for ((i = ${#STARTED_PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${STARTED_PIDS[i]}"; done
  for ((i = ${#CLEANUP_HOOKS[@]} - 1; i >= 0; i--)); do
    hook=${CLEANUP_HOOKS[i]}
    eval "$hook" || true
  done
  rm -rf "$WORK"
  exit "$rc"
}
trap _cleanup EXIT

# Runs "$@" until it succeeds, for $1 seconds at most.
wait_until() {
  local secs=$1 i
  shift
  for ((i = 0; i < secs * 20; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

# Installs the build tree into the prefix $1 (which must not exist yet).
install_tree() {
  [ ! -e "$1" ] || fail "install prefix $1 exists already"
  "$CMAKE" --install "$BUILD_DIR" --prefix "$1" >"$WORK/install.log" 2>&1 || {
    cat "$WORK/install.log" >&2
    fail "cmake --install $BUILD_DIR --prefix $1 failed"
  }
}

# Starts dbus-daemon with the config file $1; sets BUS_ADDRESS and BUS_PID,
# and BUS_LOG to the file that gets the daemon's complaints. Extra arguments
# go before the daemon (e.g. env -u VAR).
start_bus() {
  local config=$1 out
  shift
  out=$(mktemp "$WORK/bus.XXXXXX")
  "$@" dbus-daemon --config-file="$config" --nofork --print-address=3 3>"$out.address" \
    2>"$out.log" &
  BUS_PID=$!
  STARTED_PIDS+=("$BUS_PID")
  BUS_LOG=$out.log
  wait_until 10 test -s "$out.address" || {
    cat "$BUS_LOG" >&2
    fail "dbus-daemon did not start with $config"
  }
  BUS_ADDRESS=$(head -n1 "$out.address")
}

# Starts the bus that TARNWICK_TEST_BUS names (dbus-daemon, the default, or
# dbus-broker) from the dbus-daemon configuration file $1, which listens on
# the socket $2 (unix:path=$2 in its <listen>); sets BUS_ADDRESS, BUS_PID
# and BUS_LOG as start_bus does. dbus-broker reads that file as a system bus
# does: through dbus-broker-launch (so its policy is the same XML, converted
# by the launcher), which takes the listening socket from its caller, as
# from systemd, and logs to the journal. Both are stood in for: a socket
# activator, and a journal socket whose datagrams go to BUS_LOG, seen by the
# launcher at its usual path on a /run of its own (a mount namespace), so
# that the machine's /run, with its system bus, is out of its sight.
start_system_bus() {
  local config=$1 socket=$2 out pid
  case ${TARNWICK_TEST_BUS:-dbus-daemon} in
    dbus-daemon)
      start_bus "$config"
      return
      ;;
    dbus-broker) ;;
    *) fail "TARNWICK_TEST_BUS=$TARNWICK_TEST_BUS: no such bus (dbus-daemon or dbus-broker)" ;;
  esac
  for tool in dbus-broker-launch systemd-socket-activate unshare; do
    command -v $tool >/dev/null || skip "dbus-broker needs $tool"
  done
  out=$(mktemp "$WORK/bus.XXXXXX")
  BUS_LOG=$out.log
  # The journal: what the launcher and the broker log goes to BUS_LOG (in
  # the journal's own KEY=VALUE form).
  systemd-socket-activate --datagram -l "$out.journal" sh -c 'exec cat <&3' \
    >>"$BUS_LOG" 2>/dev/null &
  STARTED_PIDS+=($!)
  wait_until 10 test -S "$out.journal" || fail "the journal stand-in for dbus-broker did not start"
  cat >"$out.run" <<RUN
set -e
mount -t tmpfs -o mode=0755 tarnwick-run /run
mkdir -p /run/systemd/journal
touch /run/systemd/journal/socket
mount --bind "$out.journal" /run/systemd/journal/socket
exec systemd-socket-activate -l "$socket" -E DBUS_SYSTEM_BUS_ADDRESS=unix:path=$socket \\
  dbus-broker-launch --scope system --config-file "$config"
RUN
  unshare -m --propagation private bash "$out.run" 2>"$out.launch" &
  BUS_PID=$!
  STARTED_PIDS+=("$BUS_PID")
  BUS_ADDRESS=unix:path=$socket
  # Clients of every user must reach the socket, which the activator makes
  # for its own user alone to write.
  wait_until 10 test -S "$socket" || {
    show "dbus-broker-launch" "$out.launch"
    fail "no socket $socket for dbus-broker"
  }
  chmod 0666 "$socket"
  wait_until 10 busctl --address="$BUS_ADDRESS" call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus GetId || {
    show "dbus-broker-launch" "$out.launch"
    show "its log" "$BUS_LOG"
    fail "dbus-broker did not start with $config"
  }
  # The broker is the launcher's child: stopped first, so that the launcher
  # reaps it and then ends itself.
  pid=$(ps -o pid=,comm= --ppid "$BUS_PID" | awk '$2 == "dbus-broker" { print $1 }')
  [ -n "$pid" ] || fail "dbus-broker-launch runs no dbus-broker"
  STARTED_PIDS+=("$pid")
}

# Configures and builds the CMake project in $2 into $3 against the install
# in $4 alone (no package registry), warnings as errors; $1 names it in the
# failure messages, further arguments go to the configure step.
build_against_install() {
  local what=$1 source=$2 build=$3 prefix=$4
  shift 4
  "$CMAKE" -S "$source" -B "$build" -G "$GENERATOR" \
    -DCMAKE_MAKE_PROGRAM="$MAKE_PROGRAM" -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >"$WORK/configure.log" 2>&1 || {
    show "configure" "$WORK/configure.log"
    fail "$what does not configure against the installed package"
  }
  "$CMAKE" --build "$build" >"$WORK/build.log" 2>&1 || {
    show "build" "$WORK/build.log"
    fail "$what does not build against the installed package"
  }
}

# Builds examples/upper-worker against the install in $1 and installs it
# there too: the program, with a run path to the install's library so that
# it runs from there, and the deployment files tarnwick_worker_deployment()
# generates for the directive upper.
install_example_worker() {
  local prefix=$1 build=$WORK/upper-build
  build_against_install "the example" "$SOURCE_DIR/examples/upper-worker" "$build" "$prefix" \
    -DCMAKE_INSTALL_RPATH="$prefix/$LIBDIR"
  "$CMAKE" --install "$build" --prefix "$prefix" >"$WORK/install-example.log" 2>&1 || {
    show "install" "$WORK/install-example.log"
    fail "cmake --install of the example failed"
  }
}

# Starts a session-type bus listening on $WORK/bus whose policy lets
# everyone do everything, watching included, and exports its address, for
# the tests that run an installed worker beside the stand-in dispatcher.
start_open_session_bus() {
  cat >"$WORK/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=$WORK/bus</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  start_bus "$WORK/bus.conf"
  export DBUS_SESSION_BUS_ADDRESS=$BUS_ADDRESS
}

# Writes to $1 the configuration of a system-type bus listening on the socket
# $2 that starts services from the activation files in $3, with a policy that
# lets everyone do everything (the tests that use it are about activation,
# not about policy).
write_activation_bus_conf() {
  cat >"$1" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=$2</listen>
  <servicedir>$3</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
CONF
}

# True when the name $1 has an owner on the bus $BUS_ADDRESS.
has_owner() {
  busctl --address="$BUS_ADDRESS" call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus NameHasOwner s "$1" 2>/dev/null | grep -qx 'b true'
}

# The bytes of the text $1 as busctl wants an "ay": the count, then each byte.
busctl_bytes() {
  local bytes
  bytes=$(printf '%s' "$1" | od -An -tu1 -v | tr -s ' \n' ' ')
  echo "${#1} $bytes"
}

# Prints the file $2 under the heading $1, for a failing test's output.
show() {
  echo "----- $1" >&2
  cat "$2" >&2 2>/dev/null || echo "(missing)" >&2
}

# The service user $1 and the dispatch group, from the sysusers.d file that
# the install in $2 holds for it; whatever this creates, the test's end
# removes. Needs root.
make_service_accounts() {
  local user=$1 prefix=$2
  _accounts_user=$user _created_user=no _created_user_group=no _created_group=no
  getent passwd "$user" >/dev/null || _created_user=yes
  getent group "$user" >/dev/null || _created_user_group=yes
  getent group tarnwick-dispatch >/dev/null || _created_group=yes
  CLEANUP_HOOKS+=(_remove_accounts)
  systemd-sysusers "$prefix/lib/sysusers.d/$user.conf" >/dev/null 2>&1 ||
    fail "systemd-sysusers could not create the accounts"
  getent passwd "$user" >/dev/null || fail "no user $user after systemd-sysusers"
  getent group tarnwick-dispatch >/dev/null || fail "no group tarnwick-dispatch after systemd-sysusers"
}
_remove_accounts() {
  if [ "$_created_user" = yes ]; then userdel "$_accounts_user" 2>/dev/null || true; fi
  if [ "$_created_user_group" = yes ] && getent group "$_accounts_user" >/dev/null; then
    groupdel "$_accounts_user" 2>/dev/null || true
  fi
  if [ "$_created_group" = yes ]; then groupdel tarnwick-dispatch 2>/dev/null || true; fi
}
