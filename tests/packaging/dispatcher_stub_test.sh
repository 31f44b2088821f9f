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
echo "dispatcher stub: all checks passed" >&2
