# Sourced by the scripts: makes sure the tools they need are on the machine.
# As root it installs what is missing with apt-get; otherwise it names the
# packages to install and stops.
#
#   ensure_deps [PACKAGE...]       building the worker and running it on a
#                                  private bus (scripts/demo, bench/run)
#   ensure_test_deps [PACKAGE...]  that and the test suite (scripts/test)
#
# Extra packages a script needs for itself go as arguments.

# A C++ compiler, the build tools, libsystemd's sd-bus headers and a bus
# daemon (which also brings dbus-run-session): nothing else builds the
# worker, the stand-in dispatcher and the library, or runs them.
TARNWICK_BUILD_DEPS=(cmake ninja-build g++ pkg-config libsystemd-dev dbus-daemon)

# What only the tests use: GoogleTest and GoogleMock; clang with libFuzzer's
# runtime for the fuzz targets; clang-tidy for the naming rule; busctl and systemd-analyze (systemd), gdbus
# (libglib2.0-bin) and the dbus tools, which the bus tests talk to the worker
# with; the stock system bus configuration the policy tests start a bus
# with; dbus-broker, the other bus they run on; groff and man for the man
# page; dpkg-shlibdeps and file, which the Debian package build calls;
# python3, whose JSON parser checks the stand-in dispatcher's JSON lines.
TARNWICK_TEST_DEPS=(libgtest-dev libgmock-dev clang-14 clang-tidy-14 libclang-rt-14-dev dbus-broker
                    systemd libglib2.0-bin dbus-bin dbus-system-bus-common
                    groff-base man-db dpkg-dev file python3)

ensure_deps() {
  _tarnwick_ensure_packages "${TARNWICK_BUILD_DEPS[@]}" "$@"
}

ensure_test_deps() {
  _tarnwick_ensure_packages "${TARNWICK_BUILD_DEPS[@]}" "${TARNWICK_TEST_DEPS[@]}" "$@"
}

_tarnwick_ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
