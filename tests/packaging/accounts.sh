#!/usr/bin/env bash
# The system accounts the bus policy tests run their workers and clients as
# (tarnwick-echo, tarnwick-upper and the group tarnwick-dispatch), made once
# for all of them, so that they can run side by side: each of them makes
# what is missing and removes what it made, which would pull an account
# from under another one still running.
#
#   accounts.sh setup     makes the accounts that are missing, from the
#                         sysusers.d template every worker's file comes
#                         from, and notes which ones it made
#   accounts.sh cleanup   removes the accounts that setup made
#
# systemd_unit_test.sh checks what the installed sysusers.d files create;
# deb_lifecycle_test.sh runs after the cleanup, so that installing the
# package makes the service user itself. Needs root.
source "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root: creates system accounts"
command -v systemd-sysusers >/dev/null || skip "no systemd-sysusers"
state=$BUILD_DIR/tests/packaging/accounts-made

case ${1:-} in
  setup)
    before=$(mktemp "$WORK/before.XXXXXX")
    { getent passwd tarnwick-echo tarnwick-upper || true; getent group tarnwick-echo \
      tarnwick-upper tarnwick-dispatch || true; } | cut -d: -f1 >"$before"
    for directive in echo upper; do
      sed "s/@TARNWICK_DIRECTIVE@/$directive/g; s/@TARNWICK_USER@/tarnwick-$directive/g" \
        "$SOURCE_DIR/cmake/deployment/worker.sysusers.in" >"$WORK/tarnwick-$directive.conf"
      systemd-sysusers "$WORK/tarnwick-$directive.conf" >"$WORK/sysusers.log" 2>&1 || {
        show "systemd-sysusers" "$WORK/sysusers.log"
        fail "systemd-sysusers could not create the accounts of the $directive worker"
      }
    done
    # What was not there before is this run's to remove, with what an
    # earlier run that did not clean up made.
    for account in passwd:tarnwick-echo passwd:tarnwick-upper group:tarnwick-echo \
      group:tarnwick-upper group:tarnwick-dispatch; do
      getent "${account%%:*}" "${account#*:}" >/dev/null ||
        fail "no ${account%%:*} entry ${account#*:} after systemd-sysusers"
      grep -qx "${account#*:}" "$before" || echo "$account"
    done >>"$state"
    note "made: $(sort -u "$state" | tr '\n' ' ')"
    ;;
  cleanup)
    [ -f "$state" ] || exit 0
    # Users first: a user's own group goes with it. An account that a
    # process still runs as (another test run's, on a shared machine) stays.
    for account in $(sort -ru "$state"); do
      kind=${account%%:*} name=${account#*:}
      getent "$kind" "$name" >/dev/null || continue
      case $kind in
        passwd) userdel "$name" 2>"$WORK/del.log" || note "kept user $name: $(cat "$WORK/del.log")" ;;
        group) groupdel "$name" 2>"$WORK/del.log" || note "kept group $name: $(cat "$WORK/del.log")" ;;
      esac
    done
    rm -f "$state"
    note "removed what setup made"
    ;;
  *) fail "usage: accounts.sh setup|cleanup" ;;
esac
