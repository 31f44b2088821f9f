#!/usr/bin/env bash
# What a program cannot reach: small programs that must not compile, each
# failing for its own reason (the compiler's message names what it may not
# reach), beside a control that must compile with the same flags, so that a
# failure is the check's and not the setup's. Against the public headers as
# installed from the build tree BUILD_DIR: Job shows no frame control
# (handing over, resuming, destroying, frame memory, its promise's insides).
#
#   CXX=<compiler> SOURCE_DIR=<tree> BUILD_DIR=<build> CMAKE=<cmake> private_parts_test.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"
install_headers private

status=0
checked=0

# compiles NAME FLAGS...: the program on standard input compiles with FLAGS.
compiles() {
  local name=$1
  shift
  if ! "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Werror "$@" -x c++ - \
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
  if "$CXX" -std=c++20 -fsyntax-only "$@" -x c++ - >"$work/$name.out" 2>&1; then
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

[ "$status" -eq 0 ] || exit 1
echo "$checked programs refused for what they may not reach ($CXX)" >&2
