#!/usr/bin/env bash
# Nothing outlives a crash but what `down` can undo, and routes corvane did
# not create are never touched: SIGKILL of `up` (IPv6 blocked) leaves no ssh
# process, `down` removes the recorded routes and restores DNS; a leftover
# blackhole does not stop the next `up`; a user's own route to the server
# and a running instance's routes survive other instances.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
before=$(tun_snapshot)

# SIGKILL after an IPv6 block: the ssh processes die with corvane.
tun_up -- || { tun_dump; bed_fail "tunnel did not come up"; }
bed_expect_contains "$UP_ERR" "server has no global IPv6; blocking IPv6"
tun_crash
bed_wait_processes_gone "$BED_LOCAL_USER" 3 || bed_fail "ssh processes outlived corvane: $(bed_processes_of "$BED_LOCAL_USER")"
bed_client ip -6 route show | grep -q "blackhole" || bed_fail "the crash left no blackhole to test with"
bed_client ip route show "$BED_SERVER_ADDR/32" | grep -q . || bed_fail "the crash left no bypass route to test with"
grep -q '"role": "bypass"' "$BED_TMP/state/state.json" || bed_fail "the bypass route is not recorded"
tun_down
bed_expect_contains "$BED_OUT" "removed 3 of 3 routes left by pid $UP_PID"
tun_expect_unchanged "$before" "down did not restore the host after a crash"

# SIGKILL again; the next up recovers by itself (no "File exists") and its
# teardown leaves the host as before.
tun_up -- || { tun_dump; bed_fail "tunnel did not come up"; }
tun_crash
crashed=$UP_PID
tun_up -- || { tun_dump; bed_fail "up after a crash did not come up"; }
bed_expect_contains "$UP_ERR" "removed 3 of 3 routes left by pid $crashed"
bed_expect_lacks "$UP_ERR" "File exists"
tun_stop
tun_expect_rc 0
tun_expect_unchanged "$before" "up after a crash left the host changed"
bed_expect_clean "$UP_PID"

# A user's own static route to the server is used and left alone.
bed_client ip route add "$BED_SERVER_ADDR/32" via "$BED_ROUTER_ADDR" dev "$BED_CLIENT_DEV"
before=$(tun_snapshot)
tun_up CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up over a user's route"; }
bed_expect_contains "$UP_ERR" "a route to $BED_SERVER_ADDR/32 exists already; using it and leaving it alone"
first_pid=$UP_PID first_err=$UP_ERR
during=$(tun_snapshot)

# A second instance (its own state directory) failing at "TUN busy" leaves
# the running instance's routes as they are.
mkdir -p "$BED_TMP/state2"
tun_up CORVANE_IPV6=off CORVANE_STATE_DIR="$BED_TMP/state2" -- && bed_fail "second instance on a busy TUN came up"
tun_wait 20
tun_expect_rc 1
tun_expect_unchanged "$during" "a failed second instance changed the running one's routes"
[ "$(tun_curl "http://$BED_SERVICE_ADDR:8080/small")" = "small file" ] || bed_fail "first tunnel broken by the second"
UP_PID=$first_pid UP_ERR=$first_err
tun_stop
tun_expect_rc 0
tun_expect_unchanged "$before" "the user's own route did not survive up/down"
echo "tunnel_crash: ok"
