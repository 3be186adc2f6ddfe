#!/usr/bin/env bash
# The tunnel follows a client that moves: (a) to another network (new
# address and default gateway, the old link gone) and back, (b) an uplink
# that goes down and up again at once, and (c) one that stays down for 8 s.
# With reconnect on, each time the tunnel carries traffic again within 5 s
# of the network being usable (measured: the first of repeated 1 s requests
# that succeeds); the bypass route to the SSH server follows the new way
# out. With reconnect off, a move ends `up` at once with the loss, an uplink
# down for 2 s is survived, one down for 7 s is a loss reported while it is
# still down; each teardown leaves the host as before.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
bed_second_network
before=$(tun_snapshot)
URL="http://$BED_SERVICE_ADDR:8080/small"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Milliseconds from $1 until a request through the tunnel succeeds (at most
# 20 s).
back_after() {
    local since=$1 i
    for i in $(seq 1 40); do
        if [ "$(TUN_CURL_TIME=1 tun_curl "$URL" 2>/dev/null)" = "small file" ]; then
            echo $(($(now_ms) - since))
            return 0
        fi
        sleep 0.3
    done
    tun_dump
    bed_fail "the tunnel did not carry traffic within 20 s of the network being usable"
}
# A link that came up gets its IPv6 link-local route only after a moment;
# the snapshots compare it too.
link_settled() {
    for _ in $(seq 1 50); do
        bed_client ip -6 route show dev "$BED_CLIENT_DEV" | grep -q '^fe80' && return 0
        sleep 0.1
    done
}
expect_within_5s() {  # WHAT MS
    echo "roaming: $1: back after $2 ms" >&2
    [ "$2" -le 5000 ] || { tun_dump; bed_fail "$1: back after $2 ms, more than 5 s"; }
}

tun_up CORVANE_RECONNECT=on CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }
[ "$(tun_curl "$URL")" = "small file" ] || bed_fail "first download"

# (a) To the other network; the bypass route follows it.
bed_move_client 2
t=$(now_ms)
expect_within_5s "moved to another network" "$(back_after "$t")"
bed_client ip route show "$BED_SERVER_ADDR" | grep -q "via $BED_ROUTER_ADDR2 dev $BED_CLIENT_DEV2" ||
    { bed_client ip route >&2; bed_fail "the bypass route did not follow the move"; }
# And back.
bed_move_client 1
t=$(now_ms)
expect_within_5s "moved back" "$(back_after "$t")"

# (b) The uplink down and up at once.
bed_bounce_uplink
t=$(now_ms)
expect_within_5s "uplink down and up" "$(back_after "$t")"
bed_client ip route show "$BED_SERVER_ADDR" | grep -q "via $BED_ROUTER_ADDR dev $BED_CLIENT_DEV" ||
    { bed_client ip route >&2; bed_fail "the bypass route is not back after the uplink came back"; }

# (c) The uplink down for 8 s: attempts fail meanwhile and back off; the
# link coming back cuts the wait short.
bed_bounce_uplink 8
t=$(now_ms)
expect_within_5s "uplink back after 8 s" "$(back_after "$t")"

tun_stop
tun_expect_rc 0
link_settled
tun_expect_unchanged "$before" "host differs after the roaming tunnel"
bed_expect_clean "$UP_PID"

# Reconnect off: a move is a loss, reported at once; the teardown is clean.
tun_up CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }
bed_move_client 2
t=$(now_ms)
tun_wait 10
echo "roaming: reconnect off: ended $(($(now_ms) - t)) ms after the move" >&2
tun_expect_rc 1
bed_expect_contains "$UP_ERR" "tunnel lost"
bed_move_client 1
link_settled
tun_expect_unchanged "$before" "host differs after a move with reconnect off"
bed_expect_clean "$UP_PID"

# Reconnect off, the uplink down for 2 s: the bypass route comes back with
# the link while the server is being checked, so the SSH connection lives
# on and the tunnel with it.
tun_up CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }
bed_bounce_uplink 2
t=$(now_ms)
expect_within_5s "reconnect off, uplink back after 2 s" "$(back_after "$t")"
bed_expect_lacks "$UP_ERR" "tunnel lost"
# Down for 7 s, longer than the check waits for an answer: the loss is
# reported while the link is still down, and the teardown is clean.
bed_bounce_uplink 7 &
bounce=$!
t=$(now_ms)
tun_wait 12
echo "roaming: reconnect off: ended $(($(now_ms) - t)) ms after the uplink went down for 7 s" >&2
[ $(($(now_ms) - t)) -lt 7000 ] || bed_fail "the loss was not reported while the link was down"
wait "$bounce"
tun_expect_rc 1
bed_expect_contains "$UP_ERR" "tunnel lost"
link_settled
tun_expect_unchanged "$before" "host differs after an uplink down with reconnect off"
bed_expect_clean "$UP_PID"
echo "tunnel_roaming: ok"
