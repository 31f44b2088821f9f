#!/usr/bin/env bash
# `cmake --install` into a temp prefix: exactly the expected files, the
# shared library with its soname and links, public headers that compile on
# their own as <tarnwick/...> with the installed include directory alone (so
# none includes a private header, nor a program's header of the same name), a pkg-config file that builds and links the example
# worker, nothing that points back into the source or build tree, and the
# deployment files' paths rewritten for the prefix.
source "$(dirname "$0")/lib.sh"

prefix=$WORK/prefix
install_tree "$prefix"

build_type=$(tr '[:upper:]' '[:lower:]' <<<"${BUILD_TYPE:-noconfig}")
[ -n "$build_type" ] || build_type=noconfig
cat >"$WORK/expected" <<EOF
bin/dispatcher-stub
bin/tarnwick-metrics
bin/tarnwick-run-session
bin/tarnwickctl
etc/default/echo-worker
include/tarnwick/base/error.h
include/tarnwick/base/format.h
include/tarnwick/base/types.h
include/tarnwick/ipc/errors.h
include/tarnwick/ipc/interfaces.h
include/tarnwick/log/log.h
include/tarnwick/log/message_ids.h
include/tarnwick/testing/bus_daemon.h
include/tarnwick/testing/bus_peer.h
include/tarnwick/testing/dispatcher_double.h
include/tarnwick/testing/worker_process.h
include/tarnwick/worker/cancel.h
include/tarnwick/worker/detail/job_frame.h
include/tarnwick/worker/job.h
include/tarnwick/worker/signal_queue.h
include/tarnwick/worker/worker.h
$LIBDIR/cmake/TarnwickWorker/TarnwickWorkerConfig.cmake
$LIBDIR/cmake/TarnwickWorker/TarnwickWorkerConfigVersion.cmake
$LIBDIR/cmake/TarnwickWorker/TarnwickWorkerDeployment.cmake
$LIBDIR/cmake/TarnwickWorker/TarnwickWorkerInstallDeployment.cmake
$LIBDIR/cmake/TarnwickWorker/deployment/worker-activation.service.in
$LIBDIR/cmake/TarnwickWorker/deployment/worker-policy.conf.in
$LIBDIR/cmake/TarnwickWorker/deployment/worker.default.in
$LIBDIR/cmake/TarnwickWorker/deployment/worker.service.in
$LIBDIR/cmake/TarnwickWorker/deployment/worker.sysusers.in
$LIBDIR/cmake/TarnwickWorker/TarnwickWorkerTargets-$build_type.cmake
$LIBDIR/cmake/TarnwickWorker/TarnwickWorkerTargets.cmake
$LIBDIR/libtarnwick-testing.so
$LIBDIR/libtarnwick-testing.so.1
$LIBDIR/libtarnwick-testing.so.1.0.0
$LIBDIR/libtarnwick-worker.so
$LIBDIR/libtarnwick-worker.so.1
$LIBDIR/libtarnwick-worker.so.1.0.0
$LIBDIR/pkgconfig/tarnwick-testing.pc
$LIBDIR/pkgconfig/tarnwick-worker.pc
lib/systemd/catalog/tarnwick-worker.catalog
lib/systemd/system/echo-worker.service
lib/sysusers.d/tarnwick-echo.conf
sbin/echo-worker
share/dbus-1/system-services/com.orvane.Tarnwick1.Worker1.echo.service
share/dbus-1/system.d/com.orvane.Tarnwick1.Worker1.echo.conf
share/bash-completion/completions/tarnwickctl
share/doc/tarnwick-echo-worker/copyright
share/doc/tarnwick-echo-worker/examples/com.orvane.Tarnwick1.Dispatcher1.conf
share/man/man1/dispatcher-stub.1.gz
share/man/man1/tarnwick-metrics.1.gz
share/man/man1/tarnwick-run-session.1.gz
share/man/man1/tarnwickctl.1.gz
share/man/man7/tarnwick-worker.7.gz
share/man/man8/echo-worker.8.gz
EOF
# The README, the guides and the example workers, as they are in the tree.
(cd "$SOURCE_DIR" && { echo README.md; ls docs/*.md
  find examples/hello-worker examples/upper-worker examples/wait-worker -type f; }) |
  sed 's|^|share/doc/tarnwick-echo-worker/|' >>"$WORK/expected"
(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort) >"$WORK/actual"
LC_ALL=C sort -o "$WORK/expected" "$WORK/expected"
diff -u "$WORK/expected" "$WORK/actual" >&2 || fail "the installed files differ from the expected ones"

# The library: versioned file, soname link, development link.
libdir=$prefix/$LIBDIR
[ "$(readlink "$libdir/libtarnwick-worker.so")" = libtarnwick-worker.so.1 ] ||
  fail "libtarnwick-worker.so does not point at the soname"
[ "$(readlink "$libdir/libtarnwick-worker.so.1")" = libtarnwick-worker.so.1.0.0 ] ||
  fail "libtarnwick-worker.so.1 does not point at the versioned file"
soname=$(readelf -d "$libdir/libtarnwick-worker.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libtarnwick-worker.so.1 ] || fail "soname is '$soname'"
# The kit's run path is its own folder alone, where the worker library is.
kit_runpath=$(readelf -d "$libdir/libtarnwick-testing.so.1.0.0" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$kit_runpath" = '$ORIGIN' ] || fail "the kit's run path is '$kit_runpath', not \$ORIGIN"
! readelf -d "$libdir/libtarnwick-worker.so.1.0.0" | grep -Eq 'RPATH|RUNPATH' ||
  fail "the installed library carries a run path"
for program in sbin/echo-worker bin/dispatcher-stub bin/tarnwick-metrics bin/tarnwick-run-session \
  bin/tarnwickctl; do
  ! readelf -d "$prefix/$program" | grep -Eq 'RPATH|RUNPATH' ||
    fail "$program carries a run path"
done

# Programs are executable; everything else is plain readable. The library
# may be either (CMake on Debian installs it 0644, as Debian wants).
while read -r f; do
  [ -L "$prefix/$f" ] && continue
  case $f in sbin/* | bin/*) want=755 ;; *.so.*) want="644 755" ;; *) want=644 ;; esac
  mode=$(stat -c %a "$prefix/$f")
  [[ " $want " == *" $mode "* ]] || fail "$f has mode $mode"
done <"$WORK/actual"

# Nothing installed refers to the source or build tree.
if grep -rlI -e "$SOURCE_DIR" -e "$BUILD_DIR" "$prefix" >"$WORK/leaks"; then
  show "files naming the source or build tree" "$WORK/leaks"
  fail "installed files refer to the source or build tree"
fi

# Each public header compiles alone, included as <tarnwick/...> with only
# the installed include directory: none of them needs a header that is not
# installed. A program's own headers of the same names (first on its include
# path, each an #error) are not taken for ours, and the program still gets
# its own when it asks for them.
own=$WORK/own
for h in $(cd "$prefix/include/tarnwick" && find . -name '*.h' | sed 's|^\./||'); do
  mkdir -p "$own/$(dirname "$h")"
  printf '#error "the program'"'"'s own %s was included by a header of the library"\n' "$h" \
    >"$own/$h"
done
for h in $(cd "$prefix/include/tarnwick" && find . -name '*.h' | sed 's|^\./||'); do
  printf '#include <tarnwick/%s>\n#include <tarnwick/%s>\n' "$h" "$h" >"$WORK/header.cc"
  "$CXX" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$own" -I"$prefix/include" \
    "$WORK/header.cc" 2>"$WORK/header.err" || {
    show "compiling $h" "$WORK/header.err"
    fail "installed header $h does not compile on its own, or includes a program's own header"
  }
done
printf '#include <tarnwick/worker/worker.h>\n#include "log/log.h"\n' >"$WORK/own.cc"
! "$CXX" -std=c++20 -fsyntax-only -I"$own" -I"$prefix/include" "$WORK/own.cc" \
  2>"$WORK/own.err" || fail "a program's own log/log.h was not the one it got"
grep -q "the program's own log/log.h" "$WORK/own.err" ||
  fail "a program's own log/log.h was not the one it got"
note "public headers are self-contained and reached only as <tarnwick/...>"

# The contract headers are the contract alone: no test hook, no frame
# machinery, no helper of the library's own. What the contract's templates
# need lives under detail/, each file saying first that it is not the
# contract.
hooks='exposed for tests|\(tests\)|AllocateFrame|FreeFrame|ErrorFrom|OnDone|Resume\(|Destroy\(|'
hooks+='Release\(|promise_type *\{|CleanPath|IsPlainAscii|FormatLine|IsJournalStream|SetOutputFd'
for h in $(cd "$prefix/include/tarnwick" && find base ipc log worker -name '*.h' -not -path '*/detail/*'); do
  if grep -nE "$hooks" "$prefix/include/tarnwick/$h" >"$WORK/hooks"; then
    show "machinery in $h" "$WORK/hooks"
    fail "the contract header $h shows machinery or a test hook"
  fi
done
for h in $(cd "$prefix/include/tarnwick" && find . -path '*/detail/*.h' | sed 's|^\./||'); do
  head -n1 "$prefix/include/tarnwick/$h" | grep -q '^// Not part of the library.s contract' ||
    fail "$h does not say first that it is not part of the contract"
done
note "the contract headers hold no machinery and no test hooks"

# pkg-config: the module, its version, and a build of the example worker
# with its flags alone.
export PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig
[ "$(pkg-config --modversion tarnwick-worker)" = 1.0.0 ] || fail "pkg-config version"
# The test kit's module names its dependencies (libsystemd's .pc file is the
# system's, outside PKG_CONFIG_LIBDIR).
PKG_CONFIG_LIBDIR=$libdir/pkgconfig:$(pkg-config --variable pc_path pkg-config) \
  pkg-config --libs tarnwick-testing | grep -q -- '-ltarnwick-testing' ||
  fail "pkg-config tarnwick-testing"
# shellcheck disable=SC2046
"$CXX" -std=c++20 -Wall -Wextra -Werror -o "$WORK/upper-worker" \
  "$SOURCE_DIR/examples/upper-worker/main.cc" $(pkg-config --cflags --libs tarnwick-worker) \
  2>"$WORK/pc-build.err" || {
  show "build with pkg-config" "$WORK/pc-build.err"
  fail "the example does not build with pkg-config's flags"
}
# It loads the installed library and runs (a bad argument: status 2).
set +e
LD_LIBRARY_PATH=$libdir "$WORK/upper-worker" -bad 2>"$WORK/pc-run.err"
status=$?
set -e
[ $status -eq 2 ] || {
  show "upper-worker -bad" "$WORK/pc-run.err"
  fail "the pkg-config build of upper-worker exited with $status, expected 2"
}
note "pkg-config builds and links a worker"

# The deployment files name this prefix's paths.
grep -qx "ExecStart=$prefix/sbin/echo-worker \$ECHO_WORKER_OPTS" \
  "$prefix/lib/systemd/system/echo-worker.service" || fail "unit ExecStart= not rewritten"
grep -qx "EnvironmentFile=-$prefix/etc/default/echo-worker" \
  "$prefix/lib/systemd/system/echo-worker.service" || fail "unit EnvironmentFile= not rewritten"
grep -qx "Exec=$prefix/sbin/echo-worker" \
  "$prefix/share/dbus-1/system-services/com.orvane.Tarnwick1.Worker1.echo.service" ||
  fail "activation Exec= not rewritten"
# Those that name none are installed as generated.
generated=$BUILD_DIR/tarnwick-deployment/echo
cmp -s "$generated/com.orvane.Tarnwick1.Worker1.echo.conf" \
  "$prefix/share/dbus-1/system.d/com.orvane.Tarnwick1.Worker1.echo.conf" ||
  fail "the installed bus policy differs from the generated one"
cmp -s "$generated/tarnwick-echo.conf" "$prefix/lib/sysusers.d/tarnwick-echo.conf" ||
  fail "the installed sysusers.d file differs from the generated one"

# tarnwickctl's bash completion offers its commands, a command's own
# options, and log-level's levels, with or without the bash-completion
# package's helpers.
complete_words() {  # complete_words WORD... : what completing the last word offers
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tarnwickctl
    echo "${COMPREPLY[*]}"' _ "$prefix/share/bash-completion/completions/tarnwickctl" "$@"
}
[ "$(complete_words tarnwickctl --directive echo st)" = status ] ||
  fail "the completion does not offer status: $(complete_words tarnwickctl --directive echo st)"
[ "$(complete_words tarnwickctl jobs --j)" = --json ] || fail "the completion does not offer jobs --json"
[ "$(complete_words tarnwickctl quiet --j)" = "" ] || fail "the completion offers --json for quiet"
[ "$(complete_words tarnwickctl log-level w)" = warning ] ||
  fail "the completion does not offer the level warning"

echo "install layout: all checks passed" >&2
