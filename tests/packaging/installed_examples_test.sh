#!/usr/bin/env bash
# The example workers as the package installs them, under
# share/doc/tarnwick-echo-worker/examples: copied out of the install, each is
# built against the installed package with CMake alone (find_package) and
# with pkg-config alone, and the tests of hello-worker and upper-worker pass
# on dbus-daemon and on dbus-broker, against the programs of either build.
source "$(dirname "$0")/lib.sh"

prefix=$WORK/prefix
install_tree "$prefix"
examples=$prefix/share/doc/tarnwick-echo-worker/examples
copy=$WORK/examples
mkdir "$copy"
for ex in hello-worker upper-worker wait-worker; do
  [ -f "$examples/$ex/CMakeLists.txt" ] || fail "the install holds no $ex example"
  cp -r "$examples/$ex" "$copy/"
done

ctest=$(dirname "$CMAKE")/ctest
for ex in hello-worker upper-worker wait-worker; do
  build_against_install "the installed $ex" "$copy/$ex" "$WORK/cmake-$ex" "$prefix"
done
note "the three examples build with find_package alone"
for ex in hello-worker upper-worker; do
  "$ctest" --test-dir "$WORK/cmake-$ex" --output-on-failure >"$WORK/ctest-$ex.out" 2>&1 || {
    show "ctest of the installed $ex" "$WORK/ctest-$ex.out"
    fail "the installed $ex's test failed"
  }
  for bus in dbus-daemon dbus-broker; do
    grep -qE "\.$bus .*Passed" "$WORK/ctest-$ex.out" || {
      show "ctest of the installed $ex" "$WORK/ctest-$ex.out"
      fail "the installed $ex's test did not pass on $bus"
    }
  done
done
note "their tests pass on both buses (CMake builds)"

# pkg-config alone: the compiler, the .pc files of the install, and a run
# path to its library, nothing of CMake.
export PKG_CONFIG_PATH=$prefix/$LIBDIR/pkgconfig
pc() { pkg-config --cflags --libs "$@"; }
cxx() {  # OUT SOURCE MODULE
  local out=$1 src=$2 module=$3
  # shellcheck disable=SC2046
  "$CXX" -std=c++20 -Wall -Wextra -Werror "$src" -o "$out" $(pc "$module") \
    -Wl,-rpath,"$prefix/$LIBDIR" 2>"$out.log" || {
    show "$CXX $src" "$out.log"
    fail "$src does not build with pkg-config $module alone"
  }
}
pcdir=$WORK/pkg-config
mkdir "$pcdir"
cxx "$pcdir/hello-worker" "$copy/hello-worker/main.cc" tarnwick-worker
cxx "$pcdir/hello-test" "$copy/hello-worker/hello_test.cc" tarnwick-testing
cxx "$pcdir/upper-worker" "$copy/upper-worker/main.cc" tarnwick-worker
cxx "$pcdir/upper-worker-test" "$copy/upper-worker/upper_worker_test.cc" tarnwick-testing
cxx "$pcdir/wait-worker" "$copy/wait-worker/main.cc" tarnwick-worker
note "the three examples build with pkg-config alone"
for bus in dbus-daemon dbus-broker; do
  TARNWICK_TEST_BUS=$bus "$pcdir/hello-test" "$pcdir/hello-worker" >"$WORK/hello-$bus.out" 2>&1 || {
    show "hello-test on $bus" "$WORK/hello-$bus.out"
    fail "the hello worker built with pkg-config fails its test on $bus"
  }
  TARNWICK_TEST_BUS=$bus "$pcdir/upper-worker-test" "$pcdir/upper-worker" \
    >"$WORK/upper-$bus.out" 2>&1 || {
    show "upper-worker-test on $bus" "$WORK/upper-$bus.out"
    fail "the upper worker built with pkg-config fails its test on $bus"
  }
done
note "their tests pass on both buses (pkg-config builds)"
echo "installed examples: all checks passed" >&2
