#!/usr/bin/env bash
# A caller that drops an Error or a Result gets a compiler warning: compiles
# dropped_result.cc (syntax only, with the compiler's default warnings) and
# wants a nodiscard warning on each line marked "warns", no warning or error
# on any other line of it, and a successful compile.
#
# It compiles against the headers as installed from the build tree BUILD_DIR.
#
#   CXX=<compiler> SOURCE_DIR=<tree> BUILD_DIR=<build> CMAKE=<cmake> dropped_result_test.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"
install_headers dropped

snippet=$SOURCE_DIR/tests/compile/dropped_result.cc
out=$("$CXX" -std=c++20 -fsyntax-only -I"$work/prefix/include" "$snippet" 2>&1) || {
  printf '%s\n' "$out" >&2
  echo "FAIL: dropped_result.cc does not compile" >&2
  exit 1
}

expected=$(grep -n '// warns$' "$snippet" | cut -d: -f1)
[ -n "$expected" ] || { echo "FAIL: no line is marked '// warns'" >&2; exit 1; }
# "dropped_result.cc:LINE:COL: warning: ..." for the nodiscard warnings; any
# other warning or error on a line of the snippet is a fault of its own.
warned=$(sed -n 's/^.*dropped_result\.cc:\([0-9]*\):[0-9]*: warning: .*nodiscard.*$/\1/p' <<<"$out" |
  sort -nu)
others=$(grep -E 'dropped_result\.cc:[0-9]+:[0-9]+: (warning|error): ' <<<"$out" |
  grep -v 'warning: .*nodiscard' || true)

status=0
for line in $expected; do
  if ! grep -qx "$line" <<<"$warned"; then
    echo "FAIL: line $line drops a result without a warning: $(sed -n "${line}p" "$snippet")" >&2
    status=1
  fi
done
for line in $warned; do
  if ! grep -qx "$line" <<<"$expected"; then
    echo "FAIL: line $line warns but is not marked: $(sed -n "${line}p" "$snippet")" >&2
    status=1
  fi
done
if [ -n "$others" ]; then
  echo "FAIL: other diagnostics:" >&2
  printf '%s\n' "$others" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "--- the compiler's output ($CXX):" >&2
  printf '%s\n' "$out" >&2
  exit 1
fi
echo "$(wc -w <<<"$expected") dropped results, as many warnings ($CXX)" >&2
