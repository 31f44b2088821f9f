#!/usr/bin/env bash
# What a program cannot reach: small programs that must not compile, each
# failing for its own reason (the compiler's message names what it may not
# reach), beside a control that must compile with the same flags, so that a
# failure is the check's and not the setup's. Against the public headers as
# installed from the build tree BUILD_DIR: Job shows no frame control
# (handing over, resuming, destroying, frame memory, its promise's insides).
# With the include folders each target in TARGET_INCLUDES gives a program
# that links it ("target=dir:dir ...", as CMake has them): none of the
# library's private headers is found, and its contract is.
#
#   CXX=<compiler> SOURCE_DIR=<tree> BUILD_DIR=<build> CMAKE=<cmake> \
#     TARGET_INCLUDES="worker=<dir>:<dir> ..." private_parts_test.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"
install_headers private

status=0
checked=0

# Each program is a file of its own in a folder of its own: a "..." include
# is looked for beside the file first, and nothing is there.
mkdir "$work/src"

# compiles NAME FLAGS...: the program on standard input compiles with FLAGS.
compiles() {
  local name=$1
  shift
  cat >"$work/src/$name.cc"
  if ! "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Werror "$@" "$work/src/$name.cc" \
    >"$work/$name.out" 2>&1; then
    echo "FAIL: the control '$name' does not compile:" >&2
    cat "$work/$name.out" >&2
    status=1
  fi
}

# refused NAME PATTERN FLAGS...: the program on standard input does not
# compile with FLAGS, and the compiler's message matches PATTERN (an
# extended regular expression).
refused() {
  local name=$1 pattern=$2
  shift 2
  checked=$((checked + 1))
  cat >"$work/src/$name.cc"
  if "$CXX" -std=c++20 -fsyntax-only "$@" "$work/src/$name.cc" >"$work/$name.out" 2>&1; then
    echo "FAIL: '$name' compiles" >&2
    status=1
  elif ! grep -Eq "$pattern" "$work/$name.out"; then
    echo "FAIL: '$name' fails, but not for /$pattern/:" >&2
    cat "$work/$name.out" >&2
    status=1
  fi
}

installed=(-I"$work/prefix/include")
job_prelude='#include <tarnwick/worker/job.h>
using namespace tarnwick;
worker::Job Step() { co_return Error(); }'

compiles job-control "${installed[@]}" <<EOF_CPP
$job_prelude
worker::Job Outer() {
  worker::Job inner = Step();
  if (!inner) co_return Error::New("empty");
  Error e = co_await std::move(inner);
  co_return e;
}
EOF_CPP

# name | what the compiler names | the program's body
while IFS='|' read -r name pattern body; do
  refused "$name" "$pattern" "${installed[@]}" <<EOF_CPP
$job_prelude
void F(void* frame) {
  (void)frame;
  $body
}
EOF_CPP
done <<'ROWS'
job-release|Release|void* p = Step().Release(); (void)p;
job-release-by-move|Release|worker::Job j = Step(); (void)std::move(j).Release();
job-resume|Resume|worker::Job::Resume(frame);
job-destroy|Destroy|worker::Job::Destroy(frame);
job-on-done|OnDone|worker::Job::OnDone(frame, nullptr);
job-allocate-frame|AllocateFrame|(void)worker::Job::AllocateFrame(64);
job-error-from|ErrorFrom|(void)worker::Job::ErrorFrom(nullptr);
promise-allocate-frame|private|(void)worker::detail::JobPromise::AllocateFrame(64);
promise-done|private|std::coroutine_handle<worker::detail::JobPromise>::from_address(frame).promise().done_ = nullptr;
promise-result|private|(void)std::coroutine_handle<worker::detail::JobPromise>::from_address(frame).promise().result_;
ROWS

# Private headers of each kind: the lock annotations and mutexes, the
# worker's insides, the helpers beside base/ and the metrics' table of ipc/.
private_headers=(internal/sync/mutex_map.h internal/thread_annotations.h worker/worker_impl.h
  worker/cancel_registry.h base/format_internal.h ipc/metrics.h)
[ -n "${TARGET_INCLUDES:-}" ] || { echo "FAIL: TARGET_INCLUDES names no target" >&2; exit 1; }
for entry in $TARGET_INCLUDES; do
  target=${entry%%=*}
  flags=()
  IFS=: read -r -a dirs <<<"${entry#*=}"
  for dir in "${dirs[@]}"; do flags+=(-I"$dir"); done
  [ ${#flags[@]} -gt 0 ] || { echo "FAIL: $target gives no include folder" >&2; status=1; continue; }
  compiles "$target-contract" "${flags[@]}" <<<'#include "tarnwick/worker/worker.h"
#include "tarnwick/worker/cancel.h"
int main() { return 0; }'
  for header in "${private_headers[@]}"; do
    refused "$target-${header//\//_}" "${header//./[.]}.*(No such file|file not found)" "${flags[@]}" \
      <<<"#include \"$header\""
  done
done

[ "$status" -eq 0 ] || exit 1
echo "$checked programs refused for what they may not reach ($CXX)" >&2
