#!/usr/bin/env bash
# The Debian package: a Release build with the prefix /usr packed with
# `cpack -G DEB`: the build tree itself when DEB_BUILD_DIR names it (it is
# configured so; tests and benchmarks install nothing), else a build of its
# own without tests and benchmarks. Its file list must be exactly the
# expected one, with the expected modes; its control data must carry the
# library dependencies, the shlibs entry, the conffile, the maintainer
# scripts and the ldconfig trigger; the deployment files in it must be those
# generated from the templates, unchanged (they are made for /usr), and the
# program in it must run.
source "$(dirname "$0")/lib.sh"

command -v dpkg-deb >/dev/null || skip "no dpkg-deb"
# Kept between runs so that a second run only rebuilds what changed.
build=${DEB_BUILD_DIR:-$BUILD_DIR/tests/packaging/deb-build}

if [ "$build" != "$BUILD_DIR" ]; then
  "$CMAKE" -S "$SOURCE_DIR" -B "$build" -G "$GENERATOR" -DCMAKE_MAKE_PROGRAM="$MAKE_PROGRAM" \
    -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_SANITIZE= \
    >"$WORK/configure.log" 2>&1 || {
    show "configure" "$WORK/configure.log"
    fail "configuring the package build failed"
  }
  "$CMAKE" --build "$build" -j 2 >"$WORK/build.log" 2>&1 || {
    show "build" "$WORK/build.log"
    fail "the package build failed"
  }
fi
rm -f "$build"/packages/*.deb
(cd "$build" && "$CPACK" -G DEB -B "$build/packages") >"$WORK/cpack.log" 2>&1 || {
  show "cpack" "$WORK/cpack.log"
  fail "cpack -G DEB failed"
}
debs=("$build"/packages/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "tarnwick-echo-worker_1.0.0_$arch.deb" ] || fail "package file $deb"
note "built $(basename "$deb")"

# The file list: mode, owner and path of everything that is not a directory.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || "$CXX" -print-multiarch)
lib=usr/lib/$multiarch
cat >"$WORK/expected" <<EOF
-rw-r--r-- root/root ./etc/default/echo-worker
-rwxr-xr-x root/root ./usr/bin/dispatcher-stub
-rwxr-xr-x root/root ./usr/bin/tarnwick-metrics
-rwxr-xr-x root/root ./usr/bin/tarnwick-run-session
-rwxr-xr-x root/root ./usr/bin/tarnwickctl
-rw-r--r-- root/root ./usr/include/tarnwick/base/error.h
-rw-r--r-- root/root ./usr/include/tarnwick/base/format.h
-rw-r--r-- root/root ./usr/include/tarnwick/base/types.h
-rw-r--r-- root/root ./usr/include/tarnwick/ipc/errors.h
-rw-r--r-- root/root ./usr/include/tarnwick/ipc/interfaces.h
-rw-r--r-- root/root ./usr/include/tarnwick/log/log.h
-rw-r--r-- root/root ./usr/include/tarnwick/log/message_ids.h
-rw-r--r-- root/root ./usr/include/tarnwick/testing/bus_daemon.h
-rw-r--r-- root/root ./usr/include/tarnwick/testing/bus_peer.h
-rw-r--r-- root/root ./usr/include/tarnwick/testing/dispatcher_double.h
-rw-r--r-- root/root ./usr/include/tarnwick/testing/worker_process.h
-rw-r--r-- root/root ./usr/include/tarnwick/worker/cancel.h
-rw-r--r-- root/root ./usr/include/tarnwick/worker/detail/job_frame.h
-rw-r--r-- root/root ./usr/include/tarnwick/worker/job.h
-rw-r--r-- root/root ./usr/include/tarnwick/worker/signal_queue.h
-rw-r--r-- root/root ./usr/include/tarnwick/worker/worker.h
-rw-r--r-- root/root ./usr/lib/systemd/catalog/tarnwick-worker.catalog
-rw-r--r-- root/root ./usr/lib/systemd/system/echo-worker.service
-rw-r--r-- root/root ./usr/lib/sysusers.d/tarnwick-echo.conf
-rw-r--r-- root/root ./$lib/cmake/TarnwickWorker/TarnwickWorkerConfig.cmake
-rw-r--r-- root/root ./$lib/cmake/TarnwickWorker/TarnwickWorkerConfigVersion.cmake
-rw-r--r-- root/root ./$lib/cmake/TarnwickWorker/TarnwickWorkerDeployment.cmake
-rw-r--r-- root/root ./$lib/cmake/TarnwickWorker/TarnwickWorkerInstallDeployment.cmake
-rw-r--r-- root/root ./$lib/cmake/TarnwickWorker/deployment/worker-activation.service.in
-rw-r--r-- root/root ./$lib/cmake/TarnwickWorker/deployment/worker-policy.conf.in
-rw-r--r-- root/root ./$lib/cmake/TarnwickWorker/deployment/worker.default.in
-rw-r--r-- root/root ./$lib/cmake/TarnwickWorker/deployment/worker.service.in
-rw-r--r-- root/root ./$lib/cmake/TarnwickWorker/deployment/worker.sysusers.in
-rw-r--r-- root/root ./$lib/cmake/TarnwickWorker/TarnwickWorkerTargets-release.cmake
-rw-r--r-- root/root ./$lib/cmake/TarnwickWorker/TarnwickWorkerTargets.cmake
lrwxrwxrwx root/root ./$lib/libtarnwick-testing.so -> libtarnwick-testing.so.1
lrwxrwxrwx root/root ./$lib/libtarnwick-testing.so.1 -> libtarnwick-testing.so.1.0.0
-rw-r--r-- root/root ./$lib/libtarnwick-testing.so.1.0.0
lrwxrwxrwx root/root ./$lib/libtarnwick-worker.so -> libtarnwick-worker.so.1
lrwxrwxrwx root/root ./$lib/libtarnwick-worker.so.1 -> libtarnwick-worker.so.1.0.0
-rw-r--r-- root/root ./$lib/libtarnwick-worker.so.1.0.0
-rw-r--r-- root/root ./$lib/pkgconfig/tarnwick-testing.pc
-rw-r--r-- root/root ./$lib/pkgconfig/tarnwick-worker.pc
-rwxr-xr-x root/root ./usr/sbin/echo-worker
-rw-r--r-- root/root ./usr/share/dbus-1/system-services/com.orvane.Tarnwick1.Worker1.echo.service
-rw-r--r-- root/root ./usr/share/dbus-1/system.d/com.orvane.Tarnwick1.Worker1.echo.conf
-rw-r--r-- root/root ./usr/share/bash-completion/completions/tarnwickctl
-rw-r--r-- root/root ./usr/share/doc/tarnwick-echo-worker/copyright
-rw-r--r-- root/root ./usr/share/doc/tarnwick-echo-worker/examples/com.orvane.Tarnwick1.Dispatcher1.conf
-rw-r--r-- root/root ./usr/share/man/man1/dispatcher-stub.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tarnwick-metrics.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tarnwick-run-session.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tarnwickctl.1.gz
-rw-r--r-- root/root ./usr/share/man/man7/tarnwick-worker.7.gz
-rw-r--r-- root/root ./usr/share/man/man8/echo-worker.8.gz
EOF
# The README, the guides and the example workers, as they are in the tree.
(cd "$SOURCE_DIR" && { echo README.md; ls docs/*.md
  find examples/hello-worker examples/upper-worker examples/wait-worker -type f; }) |
  sed 's|^|-rw-r--r-- root/root ./usr/share/doc/tarnwick-echo-worker/|' >>"$WORK/expected"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $3 = $4 = $5 = ""; print }' | tr -s ' ' |
  LC_ALL=C sort >"$WORK/actual"
LC_ALL=C sort -o "$WORK/expected" "$WORK/expected"
diff -u "$WORK/expected" "$WORK/actual" >&2 || fail "the package's files differ from the expected ones"
note "file list as expected"

# Control data.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tarnwick-echo-worker ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.0.0 ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
for dep in libc6 libstdc++6 libsystemd0; do
  field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qxF "$dep" ||
    fail "Depends lacks $dep: $(field Depends)"
done
dpkg-deb -e "$deb" "$WORK/control"
[ "$(cat "$WORK/control/conffiles")" = /etc/default/echo-worker ] ||
  fail "conffiles: $(cat "$WORK/control/conffiles")"
grep -qx "libtarnwick-worker 1 tarnwick-echo-worker (= 1.0.0)" "$WORK/control/shlibs" ||
  fail "shlibs: $(cat "$WORK/control/shlibs")"
grep -qx "activate-noawait ldconfig" "$WORK/control/triggers" || fail "no ldconfig trigger"
for script in postinst prerm postrm; do
  [ -x "$WORK/control/$script" ] || fail "$script missing or not executable"
  sh -n "$WORK/control/$script" || fail "$script is not valid sh"
done
grep -q "systemd-sysusers tarnwick-echo.conf" "$WORK/control/postinst" ||
  fail "postinst does not create the service user"
for script in postinst postrm; do
  grep -q "journalctl .*--update-catalog" "$WORK/control/$script" ||
    fail "$script does not update the journal's catalog"
done
# What removal does is the deb_lifecycle test's business.
note "control data as expected"

# Contents: the deployment files are those generated for /usr, unchanged.
dpkg-deb -x "$deb" "$WORK/root"
same() {  # same WHAT FILE PATH-IN-PACKAGE
  cmp -s "$2" "$WORK/root/$3" || fail "$3 in the package differs from $1"
}
generated() { same "the generated $1" "$build/tarnwick-deployment/echo/$1" "$2"; }
generated echo-worker.service usr/lib/systemd/system/echo-worker.service
generated com.orvane.Tarnwick1.Worker1.echo.service \
  usr/share/dbus-1/system-services/com.orvane.Tarnwick1.Worker1.echo.service
generated com.orvane.Tarnwick1.Worker1.echo.conf \
  usr/share/dbus-1/system.d/com.orvane.Tarnwick1.Worker1.echo.conf
generated tarnwick-echo.conf usr/lib/sysusers.d/tarnwick-echo.conf
generated echo-worker etc/default/echo-worker
# The copyright file carries the project's licence, word for word.
doc=$WORK/root/usr/share/doc/tarnwick-echo-worker
grep -qx "License: MIT" "$doc/copyright" || fail "the copyright file names no MIT licence"
sed -n '/^ Permission is hereby granted/,$p' "$doc/copyright" | sed 's/^ //; s/^\.$//' >"$WORK/licence.txt"
sed -n '/^Permission is hereby granted/,$p' "$SOURCE_DIR/LICENSE" | diff -u - "$WORK/licence.txt" >&2 ||
  fail "the licence text in the copyright file differs from LICENSE"
grep -q "^Copyright (c) $(sed -n 's/^Copyright: //p' "$doc/copyright" | head -n1)\$" "$SOURCE_DIR/LICENSE" ||
  fail "the copyright file and LICENSE name different holders"
same packaging/examples/com.orvane.Tarnwick1.Dispatcher1.conf \
  "$SOURCE_DIR/packaging/examples/com.orvane.Tarnwick1.Dispatcher1.conf" \
  usr/share/doc/tarnwick-echo-worker/examples/com.orvane.Tarnwick1.Dispatcher1.conf
same log/tarnwick-worker.catalog "$SOURCE_DIR/log/tarnwick-worker.catalog" \
  usr/lib/systemd/catalog/tarnwick-worker.catalog
for page in man8/echo-worker.8 man1/dispatcher-stub.1 man1/tarnwick-run-session.1 \
  man1/tarnwick-metrics.1 man1/tarnwickctl.1 man7/tarnwick-worker.7; do
  zcat "$WORK/root/usr/share/man/$page.gz" | cmp -s - "$SOURCE_DIR/packaging/${page#*/}" ||
    fail "the man page $page in the package differs from packaging/${page#*/}"
done
grep -q "^libdir=\${prefix}/lib/$multiarch$" "$WORK/root/$lib/pkgconfig/tarnwick-worker.pc" ||
  fail "the .pc file's libdir is not the multiarch one"

# The packed programs run (stripped, against the system's libraries).
"$WORK/root/usr/sbin/echo-worker" -h 2>"$WORK/help.txt" || fail "echo-worker -h from the package failed"
grep -q -- "-log-level" "$WORK/help.txt" || fail "echo-worker -h printed no options"
"$WORK/root/usr/bin/dispatcher-stub" --help >/dev/null 2>&1 ||
  fail "dispatcher-stub --help from the package failed"
"$WORK/root/usr/bin/tarnwick-metrics" --help >/dev/null 2>&1 ||
  fail "tarnwick-metrics --help from the package failed"
"$WORK/root/usr/bin/tarnwickctl" --help >/dev/null 2>&1 ||
  fail "tarnwickctl --help from the package failed"
"$WORK/root/usr/bin/tarnwick-run-session" --help >/dev/null 2>&1 ||
  fail "tarnwick-run-session --help from the package failed"
file -L "$WORK/root/usr/sbin/echo-worker" | grep -q 'stripped' &&
  ! file -L "$WORK/root/usr/sbin/echo-worker" | grep -q 'not stripped' ||
  fail "echo-worker in the package is not stripped"

echo "deb package: all checks passed" >&2
