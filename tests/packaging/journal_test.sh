#!/usr/bin/env bash
# The echo worker's lines in a real systemd-journald, run in a mount
# namespace of this test's own with a tmpfs over /run (and over the journal's
# and the catalog's folders), so nothing of the machine's is touched. The
# worker's standard error is a stream to journald's stdout socket with
# JOURNAL_STREAM set, as systemd sets it up for a service (journal-stream).
#
# - Two echo jobs with traceparents, at debug level, running at once: the
#   entries of each (TARNWICK_MESSAGE_ID) are that job's lines, BEGIN to END,
#   no other's, each with its PRIORITY, TRACEPARENT and TRACE_ID, sent by the
#   native protocol; a Dispatch refused at the bound is found by its
#   MESSAGE_ID, and `journalctl -x` shows the catalog's text for it.
# - A start-up failure and the dispatcher's event 1 by their MESSAGE_IDs.
# - The journal's socket gone while the worker runs: each line goes to the
#   stream instead, with its <N> prefix (journald files it at that
#   priority), with the same MESSAGE, none lost, in order.
# - The journal's socket missing from the start: the same.
# Needs root.
set -euo pipefail

if [ -z "${TARNWICK_JOURNAL_NAMESPACE:-}" ]; then
  no() {
    echo "SKIP: $*" >&2
    exit 77
  }
  [ "$(id -u)" -eq 0 ] || no "needs root: mounts a tmpfs over /run in a mount namespace of its own"
  [ -x /lib/systemd/systemd-journald ] || no "no /lib/systemd/systemd-journald"
  command -v journalctl >/dev/null || no "no journalctl"
  command -v unshare >/dev/null || no "no unshare"
  command -v python3 >/dev/null || no "no python3 to read journalctl's JSON"
  [ -d /var/lib/systemd/catalog ] || no "no /var/lib/systemd/catalog to mount a tmpfs over"
  unshare --mount true 2>/dev/null || no "cannot make a mount namespace here"
  exec env TARNWICK_JOURNAL_NAMESPACE=1 unshare --mount --propagation private bash "$0" "$@"
fi

source "$(dirname "$0")/lib.sh"
: "${JOURNAL_STREAM_HELPER:?}"

# Everything the journal keeps lives in this namespace's tmpfs.
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/journal /run/log/journal
[ ! -d /var/log/journal ] || mount -t tmpfs tmpfs /var/log/journal
mount -t tmpfs tmpfs /var/lib/systemd/catalog
[ ! -d /etc/systemd/journald.conf.d ] || mount -t tmpfs tmpfs /etc/systemd/journald.conf.d
# In memory only, every line kept (no rate limit), nothing forwarded, no
# kernel messages.
cat >"$WORK/journald.conf" <<'EOF'
[Journal]
Storage=volatile
RateLimitIntervalSec=0
RateLimitBurst=0
ReadKMsg=no
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
EOF
if [ -e /etc/systemd/journald.conf ]; then
  mount --bind "$WORK/journald.conf" /etc/systemd/journald.conf
else
  fail "no /etc/systemd/journald.conf to put this test's settings over"
fi
/lib/systemd/systemd-journald >"$WORK/journald.log" 2>&1 &
STARTED_PIDS+=($!)
wait_until 10 test -S /run/systemd/journal/socket -a -S /run/systemd/journal/stdout || {
  show journald "$WORK/journald.log"
  fail "journald did not make its sockets"
}

root=$WORK/root
install_tree "$root/usr"
worker=$root/usr/sbin/echo-worker
stub=$root/usr/bin/dispatcher-stub
start_open_session_bus

# The entries that match journalctl's arguments, one line each:
#   PRIORITY|_TRANSPORT|TARNWICK_DIRECTIVE|TARNWICK_RESPONSE_ID|TRACEPARENT|TRACE_ID|text
# with the text of MESSAGE after its date and time (checked), or of the
# entry's id for MESSAGE_ID's.
entries() {
  journalctl --directory=/run/log/journal --no-pager -o json "$@" | python3 -c '
import json, re, sys
for line in sys.stdin:
    e = json.loads(line)
    m = e.get("MESSAGE", "")
    if not isinstance(m, str) or not re.match(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ", m):
        m = "(no date) " + " " * 10 + str(m)
    print("|".join([e.get(f, "") for f in ("PRIORITY", "_TRANSPORT", "TARNWICK_DIRECTIVE",
        "TARNWICK_RESPONSE_ID", "TRACEPARENT", "TRACE_ID")] + [m[20:]]))'
}
journal_has() { [ -n "$(entries "$@")" ]; }
# Waits until at least $1 entries match the rest: journald takes in what the
# worker sent in its own time.
count_at_least() {
  local n=$1
  shift
  [ "$(entries "$@" | wc -l)" -ge "$n" ]
}
await_entries() {
  wait_until 20 count_at_least "$@" || fail "fewer than $1 entries match ${*:2}: $(entries "${@:2}")"
}

# What one echo job logs at debug level, BEGIN to END, with the priority of
# each line; $1 is what stands between the priority and the text.
job_lines() {
  local p
  while IFS=: read -r p text; do echo "$p|$1|$text"; done <<'EOF'
7:emitting event BEGIN
7:emitting event WORKING
6:sleeping: 300ms
6:responseCode = 200
6:responseMetadata = StringMap{}
6:responseData = []
6:message 1 of 1
7:emitting event END
EOF
}

expect_lines() {  # WHAT EXPECTED-FILE ACTUAL-FILE
  diff -u "$2" "$3" >&2 || fail "$1: the entries differ from the expected ones"
}

readonly T1=0af7651916cd43dd8448eb211c80319c P1=b7ad6b7169203331
readonly T2=4bf92f3577b34da6a3ce929d0e0e4736 P2=00f067aa0ba902b7
readonly REFUSED_ID=ebf5fc7efc5a49c488263076091cf363
readonly STARTUP_ID=ec218034d94a4754a19855de5fbea862
readonly DISPATCHER_STOP_ID=25ef36c69b8a431a86f84c22787755a7

# 1. Two jobs at once, and a third refused at the bound of two.
cat >"$WORK/commands1" <<EOF
wait started 10
dispatch --response-to r1 m1 data1 traceparent=00-$T1-$P1-01
dispatch --response-to r2 m2 data2 traceparent=00-$T2-$P2-01
! dispatch m3 data3
wait end m1 20
wait end m2 20
EOF
ECHO_WORKER_MAX_JOBS=2 "$stub" -- "$JOURNAL_STREAM_HELPER" echo-worker "$worker" -log-level debug \
  -sleep 300ms <"$WORK/commands1" >"$WORK/stub1.out" 2>"$WORK/stub1.err" || {
  show "dispatcher-stub" "$WORK/stub1.out"
  show "stderr" "$WORK/stub1.err"
  fail "the worker under the journal did not serve as asked"
}
job_lines "journal|echo|r1|00-$T1-$P1-01|$T1" >"$WORK/m1.expected"
await_entries 8 TARNWICK_MESSAGE_ID=m1
await_entries 8 TARNWICK_MESSAGE_ID=m2
entries TARNWICK_MESSAGE_ID=m1 >"$WORK/m1.actual"
expect_lines "job m1" "$WORK/m1.expected" "$WORK/m1.actual"
job_lines "journal|echo|r2|00-$T2-$P2-01|$T2" >"$WORK/m2.expected"
entries TARNWICK_MESSAGE_ID=m2 >"$WORK/m2.actual"
expect_lines "job m2" "$WORK/m2.expected" "$WORK/m2.actual"
# The jobs' lines interleaved in the journal (both slept at once), and the
# worker's other lines are nobody's.
[ "$(journalctl --directory=/run/log/journal -F TARNWICK_MESSAGE_ID | sort | tr '\n' ' ')" = "m1 m2 " ] ||
  fail "entries name other jobs: $(journalctl --directory=/run/log/journal -F TARNWICK_MESSAGE_ID)"
stopped_seen() { entries SYSLOG_IDENTIFIER=echo-worker | grep -q 'emitting event STOPPED$'; }
wait_until 20 stopped_seen || fail "no STOPPED line"
entries SYSLOG_IDENTIFIER=echo-worker >"$WORK/all1"
grep -q '^7|journal|||||emitting event STARTED$' "$WORK/all1" || fail "no STARTED line of nobody's"
grep -q '^7|journal|||||emitting event STOPPED$' "$WORK/all1" || fail "no STOPPED line of nobody's"
[ "$(grep -c 'emitting event BEGIN$' "$WORK/all1")" = 2 ] || fail "not two BEGIN lines"
awk -F'|' '$7 ~ /emitting event BEGIN$/ { begins++ }
  $7 ~ /^responseCode/ && !answered { answered = 1; if (begins < 2) apart = 1 }
  END { exit apart || begins != 2 }' "$WORK/all1" || fail "the jobs did not run at once"
# No line came by the stream while the native protocol worked.
[ -z "$(entries SYSLOG_IDENTIFIER=echo-worker _TRANSPORT=stdout)" ] ||
  fail "lines came by the stream: $(entries SYSLOG_IDENTIFIER=echo-worker _TRANSPORT=stdout)"
note "two jobs' lines by their TARNWICK_MESSAGE_ID, with their trace context"

entries MESSAGE_ID=$REFUSED_ID >"$WORK/refused"
[ "$(wc -l <"$WORK/refused")" = 1 ] || fail "not one refusal entry: $(cat "$WORK/refused")"
grep -q '^3|journal|||||refusing new messages: too many messages in progress: 2 of at most 2;' \
  "$WORK/refused" || fail "the refusal entry: $(cat "$WORK/refused")"
# journalctl -x explains it from the installed catalog.
journalctl --root="$root" --update-catalog || fail "journalctl --update-catalog failed"
cp "$root/var/lib/systemd/catalog/database" /var/lib/systemd/catalog/database
journalctl --directory=/run/log/journal --no-pager -x MESSAGE_ID=$REFUSED_ID >"$WORK/explained"
grep -q ' Subject: A Tarnwick worker refuses messages at its bounds$' "$WORK/explained" ||
  { show "journalctl -x" "$WORK/explained"; fail "journalctl -x shows no subject from the catalog"; }
grep -q ' The worker echo-worker answered a Dispatch (or a Cancel) with$' "$WORK/explained" ||
  { show "journalctl -x" "$WORK/explained"; fail "journalctl -x shows no text from the catalog"; }
note "the refusal by its MESSAGE_ID, explained by journalctl -x"

# 2. A start-up failure, and the dispatcher's event 1, by their ids.
status=0
ECHO_WORKER_MAX_JOBS=0 "$JOURNAL_STREAM_HELPER" echo-worker "$worker" || status=$?
[ "$status" = 1 ] || fail "a bad ECHO_WORKER_MAX_JOBS ended the worker with $status"
wait_until 10 journal_has MESSAGE_ID=$STARTUP_ID || fail "no entry of the start-up failure"
entries MESSAGE_ID=$STARTUP_ID >"$WORK/startup"
grep -qx '3|journal|||||error: invalid ECHO_WORKER_MAX_JOBS "0": must be at least 1' "$WORK/startup" ||
  fail "the start-up failure's entry: $(cat "$WORK/startup")"
# The stub alone (a worker it ran would get SIGTERM at the end of its
# commands, before the event could end it): ready before the worker starts,
# then it waits for STARTED and sends the event.
mkfifo "$WORK/commands2"
"$stub" <"$WORK/commands2" >"$WORK/stub2.out" 2>"$WORK/stub2.err" &
STARTED_PIDS+=($!)
exec 8>"$WORK/commands2"
wait_until 20 grep -q "dispatcher ready" "$WORK/stub2.out" || fail "the stub did not get ready"
"$JOURNAL_STREAM_HELPER" echo-worker "$worker" &
worker_pid=$!
printf 'wait started 10\nevent 1\n' >&8
exec 8>&-
status=0
wait "$worker_pid" || status=$?
[ "$status" = 1 ] || { show "dispatcher-stub" "$WORK/stub2.out"; fail "event 1 ended the worker with $status"; }
wait_until 10 journal_has MESSAGE_ID=$DISPATCHER_STOP_ID || fail "no entry of the dispatcher's event 1"
entries MESSAGE_ID=$DISPATCHER_STOP_ID >"$WORK/stop"
grep -qx "3|journal|||||the dispatcher's event 1 ends the worker at once, with status 1" "$WORK/stop" ||
  fail "the dispatcher's event 1's entry: $(cat "$WORK/stop")"
note "a start-up failure and the dispatcher's event 1 by their MESSAGE_IDs"

# 3. The journal's socket goes away while the worker runs: its lines come by
# the stream, each filed at the priority its prefix gives, with MESSAGE as
# the native entries had it.
started() { grep -c 'emitting event STARTED$' <(entries SYSLOG_IDENTIFIER=echo-worker) || true; }
started_before=$(started)
mkfifo "$WORK/commands3"
"$stub" -- "$JOURNAL_STREAM_HELPER" echo-worker "$worker" -log-level debug -sleep 300ms \
  <"$WORK/commands3" >"$WORK/stub3.out" 2>"$WORK/stub3.err" &
stub_pid=$!
STARTED_PIDS+=($stub_pid)
exec 7>"$WORK/commands3"
echo "wait started 10" >&7
started_now() { [ "$(started)" -gt "$started_before" ]; }
wait_until 20 started_now || fail "the worker did not start"
mv /run/systemd/journal/socket "$WORK/journal.socket"
echo "dispatch --response-to r4 m4 data4 traceparent=00-$T1-$P1-01" >&7
echo "wait end m4 20" >&7
exec 7>&-
wait "$stub_pid" || {
  show "dispatcher-stub" "$WORK/stub3.out"
  fail "the worker did not serve after the journal's socket went away"
}
job_lines "stdout||||" >"$WORK/m4.expected"
# The stream's entries carry the identifier journal-stream announced.
await_entries 9 SYSLOG_IDENTIFIER=echo-worker _TRANSPORT=stdout
entries SYSLOG_IDENTIFIER=echo-worker _TRANSPORT=stdout | grep -v 'emitting event STOPPED$' \
  >"$WORK/m4.actual"
expect_lines "job m4 by the stream" "$WORK/m4.expected" "$WORK/m4.actual"
cut -d'|' -f7 "$WORK/m1.actual" | diff -u - <(cut -d'|' -f7 "$WORK/m4.actual") >&2 ||
  fail "MESSAGE of a line by the stream differs from its native entry's"
note "with the journal's socket gone, every line by the stream, at its priority"

# 4. The journal's socket missing from the start, JOURNAL_STREAM set: the
# prefixed lines on the stream from the first on.
before=$(entries SYSLOG_IDENTIFIER=echo-worker _TRANSPORT=stdout | wc -l)
printf 'wait started 10\ndispatch m5 data5\nwait end m5 20\n' >"$WORK/commands4"
"$stub" -- "$JOURNAL_STREAM_HELPER" echo-worker "$worker" -log-level debug -sleep 300ms \
  <"$WORK/commands4" >"$WORK/stub4.out" 2>"$WORK/stub4.err" || {
  show "dispatcher-stub" "$WORK/stub4.out"
  fail "the worker did not serve without the journal's socket"
}
mv "$WORK/journal.socket" /run/systemd/journal/socket
{
  echo "7|stdout|||||emitting event STARTED"
  job_lines "stdout||||"
  echo "7|stdout|||||emitting event STOPPED"
} >"$WORK/m5.expected"
await_entries $((before + 11)) SYSLOG_IDENTIFIER=echo-worker _TRANSPORT=stdout
entries SYSLOG_IDENTIFIER=echo-worker _TRANSPORT=stdout | tail -n +$((before + 1)) |
  grep -v '|connecting to session bus: ' >"$WORK/m5.actual"
expect_lines "a worker without the journal's socket" "$WORK/m5.expected" "$WORK/m5.actual"
note "without the journal's socket, every line by the stream, at its priority"

echo "journal: all checks passed" >&2
