#!/usr/bin/env bash
# Kill switch on: after a lost tunnel (reconnect off) and while a
# reconnecting tunnel is down, nothing leaves the client but ssh to the
# server's SSH port (after a crash, the LAN too, as while it was up): not the tunnelled traffic, not DNS (the
# resolver file still names the tunnel's server, and a query straight to the
# LAN's router is dropped), not a ping to an on-link address, not another
# port of the server. An nft counter on the uplink (ssh excluded) proves it.
# `down` releases it and the host is as before. With
# CORVANE_KILL_SWITCH_ALLOW_LAN=true the on-link network still passes while
# it holds; without the kill switch the same loss sends traffic out in the
# clear (the proof that the table matters). The outage while reconnecting is
# kept short (about 12 s).
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
before=$(tun_snapshot)
URL="http://$BED_SERVICE_ADDR:8080/small"
TABLE="corvane_$TUN_NAME"

# Packets leaving on the client's uplink other than ssh to the server.
tun_count_leaks
# Everything a machine would try during an outage, each bounded to a few
# seconds: tunnelled HTTP, DNS through the resolver, another port of the
# server and, unless LAN_OPEN is set, DNS straight to the router and a ping
# to it (on-link).
# All at once, so that the blocked ones time out together.
try_everything() {
    local pids=()
    { TUN_CURL_TIME=2 tun_curl "$URL" >/dev/null 2>&1 && echo "tunnelled HTTP worked"; } &
    pids+=($!)
    { bed_client dig +short +time=1 +tries=1 svc.bed.test 2>/dev/null | grep -qx "$BED_SERVICE_ADDR" &&
        echo "DNS worked"; } &
    pids+=($!)
    { TUN_CURL_TIME=2 tun_curl "http://$BED_SERVER_ADDR:80/" >/dev/null 2>&1; } &
    pids+=($!)
    if [ -z "${LAN_OPEN:-}" ]; then
        { bed_client dig +short +time=1 +tries=1 @"$BED_ROUTER_ADDR" svc.bed.test >/dev/null 2>&1; } &
        pids+=($!)
        { bed_client ping -c 1 -W 1 "$BED_ROUTER_ADDR" >/dev/null 2>&1 && echo "ping to the router worked"; } &
        pids+=($!)
    fi
    wait "${pids[@]}"
    true
}
blocked() {
    tun_reset_leak
    local worked
    worked=$(try_everything)
    [ -z "$worked" ] || bed_fail "$1: $worked"
    [ "$(tun_leaked)" = 0 ] || bed_fail "$1: $(tun_leaked) packets left in the clear"
    bed_client nft list table inet "$TABLE" >/dev/null 2>&1 || bed_fail "$1: no table $TABLE"
}
expect_restored() {
    tun_down
    bed_expect_contains "$BED_OUT" "the kill switch is released"
    tun_expect_unchanged "$before" "$1: host differs after down"
}

# After a crash.
tun_up CORVANE_KILL_SWITCH=on CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }
[ "$(tun_curl "$URL")" = "small file" ] || bed_fail "download through the tunnel"
# While the tunnel is up the LAN is reachable as without it.
bed_client ping -c 1 -W 2 "$BED_ROUTER_ADDR" >/dev/null || bed_fail "on-link ping while the tunnel is up"
tun_crash
# After a crash the table stays as it was while the tunnel was up: the LAN
# stays reachable, everything else is blocked.
LAN_OPEN=1 blocked "after SIGKILL"
bed_client ping -c 1 -W 2 "$BED_ROUTER_ADDR" >/dev/null || bed_fail "on-link ping after SIGKILL"
expect_restored "after SIGKILL"

# After a lost tunnel: the exit says the kill switch holds, and the resolver
# file still names the tunnel's DNS server.
tun_up CORVANE_KILL_SWITCH=on CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }
tun_kill_master
tun_wait 10
tun_expect_rc 1
bed_expect_contains "$UP_ERR" "the kill switch still holds"
bed_expect_contains "$BED_TMP/resolv.conf" "nameserver 1.1.1.1"
blocked "after a lost tunnel"
expect_restored "after a lost tunnel"

# While a reconnecting tunnel is down: the router drops what it would forward
# and the master is killed, for about 12 s.
tun_up CORVANE_KILL_SWITCH=on CORVANE_IPV6=off CORVANE_RECONNECT=on \
    CORVANE_SSH_ARGS="-o BatchMode=yes -o ConnectTimeout=3" -- || { tun_dump; bed_fail "tunnel did not come up"; }
bed_router nft -f - <<NFT || bed_fail "nft cut"
table inet cut {
    chain forwarded {
        type filter hook forward priority 0; policy drop;
    }
}
NFT
tun_kill_master
for _ in $(seq 1 50); do
    grep -q "tunnel lost" "$UP_ERR" && break
    sleep 0.1
done
bed_expect_contains "$UP_ERR" "tunnel lost"
gap_start=$(date +%s)
blocked "while reconnecting"
blocked "while reconnecting (again)"
while [ $(($(date +%s) - gap_start)) -lt 12 ]; do sleep 1; done
[ "$(tun_leaked)" = 0 ] || bed_fail "$(tun_leaked) packets left in the clear during the outage"
bed_router nft delete table inet cut
for _ in $(seq 1 150); do
    grep -q "tunnel is up again" "$UP_ERR" && break
    sleep 0.1
done
bed_expect_contains "$UP_ERR" "tunnel is up again"
[ "$(tun_curl "$URL")" = "small file" ] || { tun_dump; bed_fail "download after the reconnect"; }
bed_client ping -c 1 -W 2 "$BED_ROUTER_ADDR" >/dev/null || bed_fail "on-link ping after the reconnect"
tun_stop
tun_expect_rc 0
tun_expect_unchanged "$before" "host differs after the reconnecting tunnel with the kill switch"

# CORVANE_KILL_SWITCH_ALLOW_LAN=true: the on-link network passes while it
# holds; the rest stays blocked.
tun_up CORVANE_KILL_SWITCH=on CORVANE_KILL_SWITCH_ALLOW_LAN=true CORVANE_IPV6=off -- ||
    { tun_dump; bed_fail "tunnel did not come up"; }
tun_kill_master
tun_wait 10
tun_reset_leak
bed_client ping -c 1 -W 2 "$BED_ROUTER_ADDR" >/dev/null || bed_fail "on-link ping with ALLOW_LAN"
if TUN_CURL_TIME=2 tun_curl "$URL" >/dev/null 2>&1; then bed_fail "remote reachable with ALLOW_LAN"; fi
expect_restored "with ALLOW_LAN"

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
try_everything >/dev/null
[ "$(tun_leaked)" != 0 ] || bed_fail "the leak counter sees nothing without the kill switch"
echo "tunnel_kill_switch: ok"
