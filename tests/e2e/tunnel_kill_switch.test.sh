#!/usr/bin/env bash
# Kill switch on: after a crash (SIGKILL) and after a lost tunnel (reconnect
# off), traffic to a remote address is blocked, not sent in the clear, until
# `down`; afterwards the host is as before. Without the kill switch the same
# loss sends traffic out in the clear (the proof that the blackholes matter).
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
before=$(tun_snapshot)
URL="http://$BED_SERVICE_ADDR:8080/small"

# Packets leaving on the client's uplink other than ssh to the server.
tun_count_leaks
blocked() {
    tun_reset_leak
    if TUN_CURL_TIME=3 tun_curl "$URL" >/dev/null 2>&1; then bed_fail "$1: remote reachable"; fi
    [ "$(tun_leaked)" = 0 ] || bed_fail "$1: $(tun_leaked) packets left in the clear"
    if bed_client ip route get "$BED_SERVICE_ADDR" 2>&1 | grep -q "dev $BED_CLIENT_DEV"; then
        bed_fail "$1: the route leads out"
    fi
}
expect_restored() {
    tun_down
    bed_expect_contains "$BED_OUT" "the kill switch is released"
    tun_expect_unchanged "$before" "$1: host differs after down"
}

# After a crash.
tun_up CORVANE_KILL_SWITCH=on CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }
[ "$(tun_curl "$URL")" = "small file" ] || bed_fail "download through the tunnel"
tun_crash
blocked "after SIGKILL"
expect_restored "after SIGKILL"

# After a lost tunnel: the exit says the kill switch holds.
tun_up CORVANE_KILL_SWITCH=on CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }
tun_kill_master
tun_wait 10
tun_expect_rc 1
bed_expect_contains "$UP_ERR" "the kill switch still holds"
blocked "after a lost tunnel"
expect_restored "after a lost tunnel"

# An orderly stop removes the kill switch with everything else.
tun_up CORVANE_KILL_SWITCH=on CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }
tun_stop
tun_expect_rc 0
tun_expect_unchanged "$before" "host differs after an orderly stop with the kill switch"

# Without the kill switch a lost tunnel lets traffic out in the clear.
tun_up CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }
tun_kill_master
tun_wait 10
tun_reset_leak
TUN_CURL_TIME=3 tun_curl "$URL" >/dev/null 2>&1
[ "$(tun_leaked)" != 0 ] || bed_fail "the leak counter sees nothing without the kill switch"
echo "tunnel_kill_switch: ok"
