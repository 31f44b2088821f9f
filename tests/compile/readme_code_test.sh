#!/usr/bin/env bash
# The C++ in the README and the guides (docs/*.md) compiles: every ```cpp
# block, in the order of README.md, docs/writing.md, docs/testing.md and the
# other guides, as one translation unit (the first is a whole program, later
# ones add to it), against the public headers as installed from the build
# tree BUILD_DIR (include directory <prefix>/include alone), with -Wall
# -Wextra -Werror; the ```cpp test blocks (a test program written with the
# test kit) likewise, as a second one. Each block keeps its file and line in
# the compiler's messages.
#
#   CXX=<compiler> SOURCE_DIR=<tree> BUILD_DIR=<build> CMAKE=<cmake> readme_code_test.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"
install_headers readme

docs=(README.md docs/writing.md docs/testing.md)
for f in "$SOURCE_DIR"/docs/*.md; do
  case " ${docs[*]} " in *" docs/${f##*/} "*) ;; *) docs+=("docs/${f##*/}") ;; esac
done
paths=()
for d in "${docs[@]}"; do paths+=("$SOURCE_DIR/$d"); done

awk -v root="$SOURCE_DIR/" '
     FNR == 1 {name = substr(FILENAME, length(root) + 1)}
     /^```cpp$/ {on = 1; n++; printf "#line %d \"%s\"\n", FNR + 1, name; next}
     /^```/ {on = 0; next}
     on {print}
     END {if (n == 0) exit 1}' "${paths[@]}" >"$work/readme.cc" || {
  echo "FAIL: no \`\`\`cpp block in ${docs[*]}" >&2
  exit 1
}
grep -q '^int main(' "$work/readme.cc" || { echo "FAIL: no main() in the guides' C++" >&2; exit 1; }

if ! "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$work/prefix/include" \
  "$work/readme.cc" \
  2>"$work/out"; then
  cat "$work/out" >&2
  echo "FAIL: the C++ in ${docs[*]} does not compile ($CXX)" >&2
  exit 1
fi
awk -v root="$SOURCE_DIR/" '
     FNR == 1 {name = substr(FILENAME, length(root) + 1)}
     /^```cpp test$/ {on = 1; printf "#line %d \"%s\"\n", FNR + 1, name; next}
     /^```/ {on = 0; next}
     on {print}' "${paths[@]}" >"$work/readme_test.cc"
grep -q '^int main(' "$work/readme_test.cc" || {
  echo "FAIL: no test program in the \`\`\`cpp test blocks of ${docs[*]}" >&2
  exit 1
}
if ! "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$work/prefix/include" \
  "$work/readme_test.cc" 2>"$work/out"; then
  cat "$work/out" >&2
  echo "FAIL: the test program in ${docs[*]} does not compile ($CXX)" >&2
  exit 1
fi
# The hello worker and its test are also files of their own, installed with
# the examples: the guides show them as they are there.
first_block() {  # FILE FENCE: the first block under that fence, as it stands
  awk -v fence="$2" '$0 == fence && !done {on = 1; next} on && /^```/ {on = 0; done = 1} on' "$1"
}
first_block "$SOURCE_DIR/docs/writing.md" '```cpp' | cmp -s - "$SOURCE_DIR/examples/hello-worker/main.cc" || {
  echo "FAIL: the minimal worker of docs/writing.md is not examples/hello-worker/main.cc" >&2
  exit 1
}
first_block "$SOURCE_DIR/docs/testing.md" '```cpp test' |
  cmp -s - "$SOURCE_DIR/examples/hello-worker/hello_test.cc" || {
  echo "FAIL: the test of docs/testing.md is not examples/hello-worker/hello_test.cc" >&2
  exit 1
}
echo "${docs[*]}: $(grep -c '^#line' "$work/readme.cc") C++ blocks and the test program compile ($CXX)" >&2
