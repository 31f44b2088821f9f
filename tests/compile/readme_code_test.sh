#!/usr/bin/env bash
# The C++ in README.md compiles: every ```cpp block, in order, as one
# translation unit (the first is a whole program, later ones add to it),
# against the public headers as installed from the build tree BUILD_DIR
# (include directory <prefix>/include alone), with -Wall -Wextra -Werror;
# the ```cpp test blocks (a test program written with the test kit) likewise,
# as a second one.
#
#   CXX=<compiler> SOURCE_DIR=<tree> BUILD_DIR=<build> CMAKE=<cmake> readme_code_test.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"
install_headers readme

awk '/^```cpp$/ {on = 1; n++; printf "#line %d \"README.md\"\n", NR + 1; next}
     /^```/ {on = 0; next}
     on {print}
     END {if (n == 0) exit 1}' "$SOURCE_DIR/README.md" >"$work/readme.cc" || {
  echo "FAIL: README.md has no \`\`\`cpp block" >&2
  exit 1
}
grep -q '^int main(' "$work/readme.cc" || { echo "FAIL: no main() in README.md's C++" >&2; exit 1; }

if ! "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$work/prefix/include" \
  "$work/readme.cc" \
  2>"$work/out"; then
  cat "$work/out" >&2
  echo "FAIL: the C++ in README.md does not compile ($CXX)" >&2
  exit 1
fi
awk '/^```cpp test$/ {on = 1; printf "#line %d \"README.md\"\n", NR + 1; next}
     /^```/ {on = 0; next}
     on {print}' "$SOURCE_DIR/README.md" >"$work/readme_test.cc"
grep -q '^int main(' "$work/readme_test.cc" || {
  echo "FAIL: no test program in README.md's \`\`\`cpp test blocks" >&2
  exit 1
}
if ! "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$work/prefix/include" \
  "$work/readme_test.cc" 2>"$work/out"; then
  cat "$work/out" >&2
  echo "FAIL: the test program in README.md does not compile ($CXX)" >&2
  exit 1
fi
echo "README.md: $(grep -c '^#line' "$work/readme.cc") C++ blocks and the test program compile ($CXX)" >&2
