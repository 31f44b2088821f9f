#!/usr/bin/env bash
# The manual page echo-worker(8): it renders without a single warning, in
# groff and through man at several widths, and its OPTIONS section lists
# exactly the options that the built echo-worker prints with -h, each with
# the program's own help text and default; its BUS NAMES section gives the
# signatures of the introspection document the worker serves.
source "$(dirname "$0")/lib.sh"

page=$SOURCE_DIR/packaging/echo-worker.8
program=$BUILD_DIR/echo-worker

groff -man -ww -z -Tutf8 "$page" 2>"$WORK/groff.err" || fail "groff failed"
if [ -s "$WORK/groff.err" ]; then
  show "groff -man -ww" "$WORK/groff.err"
  fail "groff warns about the man page"
fi
for width in 60 80 132; do
  MANWIDTH=$width man --warnings -l "$page" >/dev/null 2>"$WORK/man.err" || fail "man -l failed"
  if [ -s "$WORK/man.err" ]; then
    show "man --warnings -l (width $width)" "$WORK/man.err"
    fail "man warns about the man page at width $width"
  fi
done
note "renders without warnings"

# The installed, compressed page is this page.
zcat "$BUILD_DIR/echo-worker.8.gz" | cmp -s - "$page" ||
  fail "the built echo-worker.8.gz is not packaging/echo-worker.8"

# Rendered wide enough that no line of an option's entry wraps.
MANWIDTH=400 man -l "$page" 2>/dev/null | sed 's/^ *//' >"$WORK/page.txt"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT SIGNALS \
  "BUS NAMES" EXAMPLES "SEE ALSO"; do
  grep -qx "$section" "$WORK/page.txt" || fail "no section $section"
done
sed -n '/^OPTIONS$/,/^EXIT STATUS$/p' "$WORK/page.txt" >"$WORK/options.txt"

# The program's help: "  -name [kind]" lines, each followed by its text.
"$program" -h 2>"$WORK/help.txt" || fail "echo-worker -h failed"
mapfile -t names < <(sed -n 's/^  -\([a-z-]*\).*/\1/p' "$WORK/help.txt")
[ ${#names[@]} -gt 0 ] || fail "no options in echo-worker -h"
mapfile -t documented < <(sed -n 's/^-\([a-z][a-z-]*\)\( [a-z]*\)\{0,1\}$/\1/p' \
  "$WORK/options.txt")
[ "$(printf '%s\n' "${names[@]}" | sort)" = "$(printf '%s\n' "${documented[@]}" | sort)" ] ||
  fail "options in the man page (${documented[*]}) are not those of echo-worker -h (${names[*]})"
while IFS= read -r line; do
  case $line in
    "  -"*)
      tag=${line#  }
      grep -qxF -- "$tag" "$WORK/options.txt" || fail "the man page has no entry '$tag'"
      ;;
    *)
      text=$(sed 's/^[[:space:]]*//' <<<"$line")
      grep -qxF -- "$text" "$WORK/options.txt" ||
        fail "the man page lacks the help text '$text' (for ${tag:-?})"
      ;;
  esac
done < <(tail -n +2 "$WORK/help.txt")
note "OPTIONS match echo-worker -h: ${names[*]}"

# BUS NAMES gives the members with their signatures: those of the
# introspection document the worker serves (ipc/interfaces.cc), argument
# types in order.
doc=$SOURCE_DIR/ipc/interfaces.cc
signature() {  # signature KIND NAME
  sed -n "/<$1 name=\"$2\"/,/<\/$1>/p" "$doc" | sed -n 's/.*<arg .*type="\([^"]*\)".*/\1/p' |
    tr -d '\n'
}
property_type() {  # property_type NAME
  sed -n "s/.*<property name=\"$1\" type=\"\([^\"]*\)\".*/\1/p" "$doc"
}
sed -n '/^BUS NAMES$/,/^FILES$/p' "$WORK/page.txt" | tr -d '\n' >"$WORK/bus-names.txt"
for member in "method Dispatch" "method Cancel" "signal Event"; do
  set -- $member
  sig=$(signature "$1" "$2")
  [ -n "$sig" ] || fail "no $1 $2 in the introspection document"
  grep -qF -- "$2($sig)" "$WORK/bus-names.txt" ||
    fail "the man page does not give the $1 $2 as $2($sig), the signature the worker serves"
  note "$2($sig)"
done
for property in Features RemoteContent; do
  type=$(property_type "$property")
  [ -n "$type" ] || fail "no property $property in the introspection document"
  grep -qF -- "$property($type)" "$WORK/bus-names.txt" ||
    fail "the man page does not give the property $property as $property($type)"
done
note "BUS NAMES gives the signatures the worker serves"

echo "man page: all checks passed" >&2
