#!/usr/bin/env bash
# The manual pages in packaging/, each through the same checks: it renders
# without a single warning, in groff and through man at several widths; the
# built, compressed page is this page; its heading names the page, its
# section and the project's version; it has the sections its kind needs;
# and the pages name one another in SEE ALSO. Then what each says is checked
# against what it describes:
#   echo-worker(8)  OPTIONS: exactly the options of echo-worker -h, each with
#                   the program's own help text; BUS NAMES: the signatures of
#                   the introspection document the worker serves
#   the tools' (1)  OPTIONS: exactly the options of --help; EXIT STATUS: the
#                   statuses --help names; ENVIRONMENT: every $VARIABLE it
#                   names; dispatcher-stub's COMMANDS and OUTPUT: every
#                   command and every JSON object of --help, with its members;
#                   tarnwick-metrics's METRICS: every metric of ipc/metrics.h
#                   with its property and type; tarnwickctl's COMMANDS:
#                   exactly the commands of --help
#   tarnwick-worker(7)  HEADERS: exactly the installed headers; TOOLS: the
#                   tools' pages
source "$(dirname "$0")/lib.sh"

# Each page, then the sections it must have (_ stands for a space).
pages=(
  "echo-worker.8 NAME SYNOPSIS DESCRIPTION OPTIONS EXIT_STATUS ENVIRONMENT SIGNALS BUS_NAMES FILES EXAMPLES SEE_ALSO"
  "dispatcher-stub.1 NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS OUTPUT EXIT_STATUS ENVIRONMENT FILES EXAMPLES SEE_ALSO"
  "tarnwick-run-session.1 NAME SYNOPSIS DESCRIPTION OPTIONS SIGNALS EXIT_STATUS ENVIRONMENT EXAMPLES SEE_ALSO"
  "tarnwick-metrics.1 NAME SYNOPSIS DESCRIPTION OPTIONS METRICS EXIT_STATUS ENVIRONMENT EXAMPLES SEE_ALSO"
  "tarnwickctl.1 NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS EXIT_STATUS ENVIRONMENT EXAMPLES SEE_ALSO"
  "tarnwick-worker.7 NAME DESCRIPTION HEADERS LINKING DEPLOYMENT TOOLS ENVIRONMENT FILES SEE_ALSO"
)
overview=tarnwick-worker.7
version=$(sed -n 's/^project(tarnwick-worker VERSION \([0-9.]*\).*/\1/p' "$SOURCE_DIR/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"

# Every page in packaging/ is in the table.
listed=$(for row in "${pages[@]}"; do echo "${row%% *}"; done | sort)
present=$(cd "$SOURCE_DIR/packaging" && ls -- *.[1-8] | sort)
[ "$listed" = "$present" ] ||
  fail "the pages in packaging/ ($(tr '\n' ' ' <<<"$present")) are not those this test checks"

# render PAGE: the page as man shows it, wide enough that no paragraph
# wraps, indentation kept (7 columns for a tag, 14 for its text).
render() { MANWIDTH=400 man -l "$SOURCE_DIR/packaging/$1" 2>/dev/null; }
# section FILE NAME: the lines of a rendered page's section NAME.
section() {
  awk -v name="$2" '/^[A-Z]/ { on = ($0 == name); next } on' "$1"
}
# tags FILE NAME: the tags of a section's tagged paragraphs, one a line.
# A tag is indented 7 and its text 14: the tag (or the tags of one
# paragraph, one a line) stand on lines of their own right above the text,
# or a tag shorter than the indentation starts the text's first line.
tags() {
  section "$1" "$2" | awk '
    function flush(text_follows,   i) {
      if (text_follows) for (i = 1; i <= n; i++) print substr(run[i], 8)
      else if (n == 1 && substr(run[1], 8, 7) ~ /^[^ ]+ +$/ && substr(run[1], 15, 1) != " ") {
        t = substr(run[1], 8, 7); sub(/ +$/, "", t); print t
      }
      n = 0
    }
    /^       [^ ]/ { run[++n] = $0; next }
    { flush(/^              [^ ]/) }
    END { flush(0) }'
}
# ours: the references (name(section), one a line) to this project's pages.
ours() { grep -E '^(tarnwick|dispatcher-stub|echo-worker)' || true; }
# same WHAT EXPECTED ACTUAL: fails, showing the difference, unless the two
# lists (one item a line) hold the same items.
same() {
  diff -u <(sort -u <<<"$2") <(sort -u <<<"$3") >"$WORK/diff" || {
    show "$1: expected (-) and in the page (+)" "$WORK/diff"
    fail "$1 differ"
  }
}

for row in "${pages[@]}"; do
  read -r page wanted <<<"$row"
  name=${page%.*} sec=${page##*.}
  file=$SOURCE_DIR/packaging/$page
  groff -man -ww -z -Tutf8 "$file" 2>"$WORK/groff.err" || fail "groff failed on $page"
  if [ -s "$WORK/groff.err" ]; then
    show "groff -man -ww $page" "$WORK/groff.err"
    fail "groff warns about $page"
  fi
  for width in 60 80 132; do
    MANWIDTH=$width man --warnings -l "$file" >/dev/null 2>"$WORK/man.err" ||
      fail "man -l failed on $page"
    if [ -s "$WORK/man.err" ]; then
      show "man --warnings -l $page (width $width)" "$WORK/man.err"
      fail "man warns about $page at width $width"
    fi
  done
  zcat "$BUILD_DIR/$page.gz" | cmp -s - "$file" ||
    fail "the built $page.gz is not packaging/$page"

  th=$(grep -m1 '^\.TH ' "$file")
  read -r _ th_name th_sec _ <<<"$th"
  [ "$th_name" = "$(tr '[:lower:]' '[:upper:]' <<<"$name")" ] && [ "$th_sec" = "$sec" ] ||
    fail "$page's heading names ${th_name}($th_sec)"
  [[ "$th" == *"\"tarnwick-worker $version\""* ]] ||
    fail "$page's heading does not name tarnwick-worker $version: $th"

  render "$page" >"$WORK/$page.txt"
  for s in $wanted; do
    grep -qx "${s//_/ }" "$WORK/$page.txt" || fail "$page has no section ${s//_/ }"
  done
  section "$WORK/$page.txt" NAME | grep -q "^       $name - " || fail "$page's NAME is not $name"
  # SEE ALSO names only pages that are there, or not ours.
  see_also=$(section "$WORK/$page.txt" "SEE ALSO" | grep -oE '[a-z][a-z0-9._-]*\([1-8]\)')
  for ref in $(ours <<<"$see_also"); do
    [ -f "$SOURCE_DIR/packaging/${ref%(*}.$(tr -d '()' <<<"${ref#*(}")" ] ||
      fail "$page refers to $ref, which is not a page of ours"
  done
  if [ "$page" = "$overview" ]; then
    expected=$(for r in "${pages[@]}"; do
      p=${r%% *}
      [ "$p" = "$page" ] || echo "${p%.*}(${p##*.})"
    done)
    same "$page's SEE ALSO and the other pages" "$expected" "$(ours <<<"$see_also")"
  else
    grep -qxF "${overview%.*}(${overview##*.})" <<<"$see_also" ||
      fail "$page does not refer to the overview ${overview%.*}(${overview##*.})"
  fi
  note "$page: renders without warnings, has its sections"
done

# ---------------------------------------------------------------------------
# echo-worker(8) against the program and the introspection document.
page_txt=$WORK/echo-worker.8.txt
sed 's/^ *//' "$page_txt" >"$WORK/page.txt"
sed -n '/^OPTIONS$/,/^EXIT STATUS$/p' "$WORK/page.txt" >"$WORK/options.txt"

# The program's help: "  -name [kind]" lines, each followed by its text.
"$BUILD_DIR/echo-worker" -h 2>"$WORK/help.txt" || fail "echo-worker -h failed"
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
note "echo-worker(8): OPTIONS match echo-worker -h: ${names[*]}"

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
done
for property in Features RemoteContent; do
  type=$(property_type "$property")
  [ -n "$type" ] || fail "no property $property in the introspection document"
  grep -qF -- "$property($type)" "$WORK/bus-names.txt" ||
    fail "the man page does not give the property $property as $property($type)"
done
note "echo-worker(8): BUS NAMES gives the signatures the worker serves"

# ---------------------------------------------------------------------------
# The tools' pages against their --help.
for tool in dispatcher-stub tarnwick-run-session tarnwick-metrics tarnwickctl; do
  page=$tool.1
  txt=$WORK/$page.txt
  help=$WORK/$tool.help
  "$BUILD_DIR/tools/$tool" --help >"$help" || fail "$tool --help failed"

  # Options: the "  --name" lines of the help ("  -x, --name" too); every
  # tool also takes --help, which not every help text lists.
  expected=$( (grep -oE '^  (-[a-z], )?--[a-z][a-z-]*' "$help" | grep -oE -- '--[a-z-]+'; echo --help))
  actual=$(tags "$txt" OPTIONS | grep -oE '^(-[a-z-]+(, )?)+' | grep -oE -- '--[a-z-]+')
  same "$page's OPTIONS and those of $tool --help" "$expected" "$actual"

  # Exit statuses: the numbers of the help's "Exit status:" paragraph.
  expected=$(sed -n '/^Exit status:/,/^$/p' "$help" | grep -oE '\b[0-9]+\b')
  [ -n "$expected" ] || fail "$tool --help names no exit status"
  same "$page's EXIT STATUS and the statuses of $tool --help" "$expected" \
    "$(section "$txt" "EXIT STATUS" | grep -oE '\b[0-9]+\b')"

  # Environment: each $VARIABLE of the help has its entry.
  for var in $(grep -oE '\$[A-Z][A-Z0-9_]*' "$help" | tr -d '$' | sort -u); do
    tags "$txt" ENVIRONMENT | grep -qx "$var" ||
      fail "$page has no ENVIRONMENT entry for $var, which $tool --help names"
  done
  note "$page: OPTIONS, EXIT STATUS and ENVIRONMENT match $tool --help"
done

# dispatcher-stub's command language: each command's form (its first two
# words, as the help writes them before its text), and each JSON object
# with its members.
help=$WORK/dispatcher-stub.help
txt=$WORK/dispatcher-stub.1.txt
first_two() { sed 's/  .*//' | awk '{ print tolower($1 ($2 == "" ? "" : " " $2)) }'; }
expected=$(sed -n '/^Commands, one per line/,/^A command fails/p' "$help" | grep -E '^  [^ ]' |
  sed 's/^  //' | first_two)
[ -n "$expected" ] || fail "no commands in dispatcher-stub --help"
same "dispatcher-stub.1's COMMANDS and those of dispatcher-stub --help" "$expected" \
  "$(tags "$txt" COMMANDS | first_two)"
# An object's entry: its type and members, joined into one line.
join_entries() {  # join_entries TAG-INDENT
  awk -v tag="^$(printf '%*s' "$1" '')[^ ]" '
    $0 ~ tag { if (entry != "") print entry; entry = $0; next }
    /^ +[^ ]/ && entry != "" { entry = entry " " $0; next }
    { if (entry != "") print entry; entry = "" }
    END { if (entry != "") print entry }' | tr -s ' ' | sed 's/^ //'
}
sed -n '/^OUTPUT with --json/,$p' "$help" | tail -n +2 | join_entries 2 >"$WORK/objects.help"
section "$txt" OUTPUT | join_entries 7 >"$WORK/objects.page"
[ -s "$WORK/objects.help" ] || fail "no JSON objects in dispatcher-stub --help"
while IFS= read -r entry; do
  grep -qxF -- "$entry" "$WORK/objects.page" || {
    show "dispatcher-stub.1's OUTPUT" "$WORK/objects.page"
    fail "dispatcher-stub.1's OUTPUT lacks the object '$entry' of dispatcher-stub --help"
  }
done <"$WORK/objects.help"
note "dispatcher-stub.1: COMMANDS and OUTPUT match dispatcher-stub --help"

# tarnwick-metrics's metrics: the table the worker and the command share.
expected=$(tr '\n' ' ' <"$SOURCE_DIR/ipc/metrics.h" |
  grep -oE '\{"[A-Za-z]+", *"tarnwick_[a-z_]+", *MetricType::k[A-Za-z]+' |
  sed -E 's/\{"([A-Za-z]+)", *"([a-z_]+)", *MetricType::k([A-Za-z]+)/\2 (\1, \L\3)/')
[ -n "$expected" ] || fail "no metrics in ipc/metrics.h"
same "tarnwick-metrics.1's METRICS and those of ipc/metrics.h" "$expected" \
  "$(tags "$WORK/tarnwick-metrics.1.txt" METRICS)"
note "tarnwick-metrics.1: METRICS match ipc/metrics.h"

# tarnwickctl's commands: the first word of each "  COMMAND ..." line of
# the help's Commands paragraph, and of each tag of the page's COMMANDS.
help=$WORK/tarnwickctl.help
expected=$(sed -n '/^Commands:/,/^$/p' "$help" | grep -E '^  [a-z]' | awk '{ print $1 }')
[ -n "$expected" ] || fail "no commands in tarnwickctl --help"
same "tarnwickctl.1's COMMANDS and those of tarnwickctl --help" "$expected" \
  "$(tags "$WORK/tarnwickctl.1.txt" COMMANDS | awk '{ print $1 }')"
note "tarnwickctl.1: COMMANDS match tarnwickctl --help"

# The overview: the headers as installed (include/tarnwick holds them as
# they are installed), and the tools' pages.
txt=$WORK/$overview.txt
same "$overview's HEADERS and include/tarnwick" \
  "$(cd "$SOURCE_DIR/include" && find tarnwick -name '*.h')" "$(tags "$txt" HEADERS)"
same "$overview's TOOLS and the pages of section 1" \
  "$(for r in "${pages[@]}"; do p=${r%% *}; [ "${p##*.}" = 1 ] && echo "${p%.*}(1)"; done)" \
  "$(tags "$txt" TOOLS)"
note "$overview: HEADERS and TOOLS as installed"

echo "man pages: all checks passed" >&2
