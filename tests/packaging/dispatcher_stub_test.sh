#!/usr/bin/env bash
# The installed stand-in dispatcher, driving the installed echo-worker that
# it runs itself (dispatcher-stub ... -- PROGRAM) on a private bus: it must
# print the dispatcher's view in wire order, so for every message the
# worker's BEGIN (sent before the Dispatch reply) comes before the reply
# line; STARTED comes first, and the worker's echoes are answered. Many
# dispatches, because a stub that printed from two threads got the order
# right most of the time.
source "$(dirname "$0")/lib.sh"

prefix=$WORK/prefix
install_tree "$prefix"

start_open_session_bus

readonly N=40
{
  echo "wait started 10"
  for i in $(seq $N); do echo "dispatch m$i data$i k=v$i"; done
  echo "wait end m$N 20"
  echo "get"
} >"$WORK/commands"
DBUS_SESSION_BUS_ADDRESS=$BUS_ADDRESS "$prefix/bin/dispatcher-stub" -- "$prefix/sbin/echo-worker" \
  <"$WORK/commands" >"$WORK/stub.out" 2>"$WORK/stub.err" || {
  show "dispatcher-stub" "$WORK/stub.out"
  show "stderr" "$WORK/stub.err"
  fail "dispatcher-stub with the worker failed"
}

# The lines without their time stamps.
cut -d' ' -f2- "$WORK/stub.out" | tr -s ' ' >"$WORK/lines"
awk -v n=$N '
  /^worker STARTED$/ { if (begins == 0 && replies == 0) started = 1 }
  /^worker BEGIN id=m[0-9]+$/ { id = $3; sub(/id=/, "", id); begun[id] = 1; begins++ }
  /^>> Dispatch id=m[0-9]+ / {
    id = $3; sub(/id=/, "", id); replies++
    if (!(id in begun)) { print "the reply to " id " came before its BEGIN"; bad = 1 }
    if ($0 !~ /: ok$/) { print "Dispatch " id " failed: " $0; bad = 1 }
  }
  /^<< Transmit / { transmits++ }
  END {
    if (!started) { print "STARTED did not come first"; bad = 1 }
    if (replies != n || begins != n || transmits != n) {
      print "replies " replies ", BEGINs " begins ", Transmits " transmits ", expected " n " each"
      bad = 1
    }
    exit bad
  }' "$WORK/lines" >&2 || {
  show "dispatcher-stub" "$WORK/stub.out"
  fail "the dispatcher's view is not in wire order"
}
grep -q '^<< Transmit id=[0-9a-f-]* response_to=m7 data="data7" metadata={"k":"v7"}$' "$WORK/lines" ||
  fail "no Transmit of m7 as sent"
grep -q '^>> properties: Features={"DispatchedAt":"[^"]*","Version":"1"} RemoteContent=false$' \
  "$WORK/lines" || fail "the properties line: $(grep properties "$WORK/lines")"
grep -qx "worker STOPPED" "$WORK/lines" || fail "no STOPPED after the stub stopped the worker"
grep -qx "== $prefix/sbin/echo-worker exited with status 0" "$WORK/lines" ||
  fail "the worker's exit status is not reported as 0"
note "$N dispatches, each BEGIN before its reply"

# What a script relies on. A call that fails makes the exit status 1 and is
# named on standard error.
export DBUS_SESSION_BUS_ADDRESS=$BUS_ADDRESS
status=0
printf 'dispatch m1 x\n' | "$prefix/bin/dispatcher-stub" --directive nosuch >"$WORK/nosuch.out" \
  2>"$WORK/nosuch.err" || status=$?
[ "$status" = 1 ] || fail "a Dispatch to nobody exits with $status"
grep -q 'failed: line 1 (dispatch m1 x): .*ServiceUnknown' "$WORK/nosuch.err" ||
  fail "the failed call is not named: $(cat "$WORK/nosuch.err")"

# Quoting, hex data, a refused malformed line, scripted Transmit answers, and
# the JSON lines.
cat >"$WORK/script" <<'SCRIPT'
wait started 10
answer --once error org.example.Error.Busy "busy now"
answer response_to=m3 code 503 delay 0.2
dispatch m1 "hello world" 'k 1'="a \"b\""
dispatch --hex m2 "00 ff 41"
dispatch m9 x novalue
dispatch m3 'it'\''s'
wait transmits 3 10
SCRIPT
status=0
"$prefix/bin/dispatcher-stub" --json -- "$prefix/sbin/echo-worker" <"$WORK/script" \
  >"$WORK/json.out" 2>"$WORK/json.err" || status=$?
[ "$status" = 1 ] || fail "a malformed line leaves the exit status $status"
expect_line() {
  grep -qF -- "$1" "$WORK/json.out" || {
    show "dispatcher-stub --json" "$WORK/json.out"
    fail "no line with: $1"
  }
}
expect_line '"response_to":"m1","metadata":{"k 1":"a \"b\""},"data_hex":"68656c6c6f20776f726c64","data":"hello world","answer":{"error":"org.example.Error.Busy","text":"busy now","delay":0.000}}'
expect_line '"response_to":"m2","metadata":{},"data_hex":"00ff41","answer":{"code":200,"delay":0.000}}'
expect_line '"response_to":"m3","metadata":{},"data_hex":"69742773","data":"it'\''s","answer":{"code":503,"delay":0.200}}'
expect_line '{"type":"failed",'
expect_line '"line":6,"command":"dispatch m9 x novalue","reason":"dispatch: metadata \"novalue\" is not KEY=VALUE'
expect_line '"type":"exit",'
grep -v '^{"type":"[a-z]*","time":[0-9.]*[,}]' "$WORK/json.out" && fail "lines that are not objects"
grep -q 'line 6 (dispatch m9 x novalue)' "$WORK/json.err" || fail "the malformed line is not named"
[ "$(grep -c '"type":"failed"' "$WORK/json.out")" = 1 ] || fail "other commands failed too"

# Every --json line is a valid UTF-8 JSON object, whatever bytes come in:
# notes and malformed lines with invalid UTF-8 (each maximal subpart one
# U+FFFD, as Python's decoder replaces them too) and control characters,
# echoed data that is not UTF-8 (a surrogate's encoding, which a lax check
# takes for UTF-8), ids with control characters in the worker's events, and
# a program name that is not UTF-8. The bus lets no string through that is
# not UTF-8, so the worker's own strings (event ids and data) carry only
# control characters here.
bad_bytes=('\xff\xfe' '\xed\xa0\x80' '\xe0\x80\xaf' '\xf0\x9f\x98' '\xf4\x90\x80\x80'
  'a\xc3' '\xc0\xaf\xe2\x82\xac' 'tab\there \x01\x1b[0m\x7f "q" \\')
{
  echo "wait started 10"
  for b in "${bad_bytes[@]}"; do printf 'note %b\n' "$b"; done
  printf 'bogus\xff command\n'
  echo 'dispatch "m\x01\x1b[0m" x'
  echo 'dispatch m2 "\xed\xa0\x80"'
  echo 'answer error org.example.Error.Busy "\xff"'
  echo 'wait end "m\x01\x1b[0m" 10'
  echo 'wait end m2 10'
} >"$WORK/bytes.script"
printf '%s\n' "${bad_bytes[@]}" >"$WORK/bytes.notes"
worker_link=$WORK/$(printf 'echo-\xff')
ln -s "$prefix/sbin/echo-worker" "$worker_link"
status=0
"$prefix/bin/dispatcher-stub" --json -- "$worker_link" <"$WORK/bytes.script" \
  >"$WORK/bytes.out" 2>"$WORK/bytes.err" || status=$?
[ "$status" = 1 ] || fail "the script with two bad lines exits with $status"
python3 - "$WORK/bytes.out" "$WORK/bytes.notes" "$worker_link" <<'PY' || {
import json, sys
out, notes, program = sys.argv[1], sys.argv[2], sys.argv[3].encode("utf-8", "surrogateescape")
objects = []
for number, raw in enumerate(open(out, "rb"), 1):
    try:
        objects.append(json.loads(raw.decode("utf-8")))
    except ValueError as e:
        sys.exit(f"line {number} is not UTF-8 JSON ({e}): {raw!r}")
def fix(b):
    return b.decode("utf-8", "replace")
def escapes(text):  # the bytes printf %b makes of an entry of bad_bytes
    return text.encode().decode("unicode_escape").encode("latin-1")
want_notes = [fix(escapes(line.rstrip("\n"))) for line in open(notes)]
got_notes = [o["text"] for o in objects if o["type"] == "note"]
if got_notes != want_notes:
    sys.exit(f"notes {got_notes!r}, expected {want_notes!r}")
failed = [o for o in objects if o["type"] == "failed"]
if [o["command"] for o in failed] != [fix(b"bogus\xff command"),
                                      'answer error org.example.Error.Busy "\\xff"']:
    sys.exit(f"failed lines: {failed!r}")
control_id = "m\x01\x1b[0m"
if not any(o["type"] == "event" and o["name"] == "END" and o["id"] == control_id
           for o in objects):
    sys.exit("no END of the id with control characters")
if not any(o["type"] == "transmit" and o["response_to"] == control_id for o in objects):
    sys.exit("no Transmit answering the id with control characters")
m2 = [o for o in objects if o["type"] == "transmit" and o["response_to"] == "m2"]
if len(m2) != 1 or m2[0]["data_hex"] != "eda080" or "data" in m2[0]:
    sys.exit(f"the echo of bytes that are not UTF-8: {m2!r}")
exits = [o["program"] for o in objects if o["type"] == "exit"]
if exits != [fix(program)]:
    sys.exit(f"exit objects: {exits!r}")
PY
  show "dispatcher-stub --json" "$WORK/bytes.out"
  fail "the JSON lines of outside bytes"
}
note "bytes that are not UTF-8 and control characters make valid JSON"

# A line far longer than one read, from a pipe that brings it in pieces: a
# 32 MiB note (with characters of 2 to 4 bytes all along, so that the reads
# and the printing cut through them), the line after it, and a last line
# without a newline, each taken whole.
python3 - "$WORK/long.note" <<'PY' | "$prefix/bin/dispatcher-stub" --json >"$WORK/long.out" \
  2>"$WORK/long.err" || fail "dispatcher-stub with a long line failed: $(cat "$WORK/long.err")"
import random, sys, time
random.seed(7)
pieces = ["x" * 997, "\u00e9", "\u20ac", "\U0001f600", "\\"]
text = "".join(random.choice(pieces) for _ in range(32 * 1024 * 1024 // 200)).encode()
open(sys.argv[1], "wb").write(text)
data = b"note " + text + b"\nnote after\r\nnote last"
out = sys.stdout.buffer
for start in range(0, len(data), 1 << 20):
    out.write(data[start:start + (1 << 20)])
    out.flush()
    time.sleep(0.01)
PY
python3 - "$WORK/long.out" "$WORK/long.note" <<'PY' || fail "the long line was not taken whole"
import json, sys
objects = [json.loads(line.decode("utf-8")) for line in open(sys.argv[1], "rb")]
notes = [o["text"] for o in objects if o["type"] == "note"]
want = open(sys.argv[2], "rb").read().decode("utf-8")
if len(notes) != 3 or notes[0] != want or notes[1:] != ["after", "last"]:
    sys.exit(f"{len(notes)} notes of {[len(n) for n in notes]} characters; expected "
             f"{len(want)}, then 'after' and 'last': {notes[1:]!r}")
PY
note "a 32 MiB line, in pieces"

echo "dispatcher stub: all checks passed" >&2
