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
echo "dispatcher stub: all checks passed" >&2
