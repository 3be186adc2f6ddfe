#!/usr/bin/env bash
# Reconnect on: a killed master is replaced within seconds; a link cut for
# 70 s (longer than any keepalive window) is noticed within 20 s, nothing
# leaves the client in the clear during the gap (an nft counter on the
# uplink, ssh to the server excluded, stays at 0), connections that rode on
# the lost session are reset, and after the link is back the tunnel is too.
# The only long scenario of the suite: about 100 s.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
before=$(tun_snapshot)
URL="http://$BED_SERVICE_ADDR:8080"

# Packets leaving on the client's uplink other than ssh to the server.
tun_count_leaks
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Waits (at most $1 s) for the n-th "tunnel is up again"; prints the time.
wait_up_again() {
    local limit=$1 n=$2 i
    for i in $(seq 1 $((limit * 10))); do
        [ "$(grep -c "tunnel is up again" "$UP_ERR")" -ge "$n" ] && { now_ms; return 0; }
        sleep 0.1
    done
    tun_dump
    bed_fail "the tunnel did not come back within ${limit}s"
}

tun_up CORVANE_RECONNECT=on CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }
[ "$(tun_curl "$URL/small")" = "small file" ] || bed_fail "first download"

# The master killed: back within a few seconds.
t0=$(now_ms)
tun_kill_master
t1=$(wait_up_again 15 1)
echo "reconnect after a killed master: $((t1 - t0)) ms" >&2
bed_expect_contains "$UP_ERR" "tunnel lost: master exited: signal: 9 (SIGKILL); reconnecting"
[ "$(tun_curl "$URL/small")" = "small file" ] || { tun_dump; bed_fail "download after the reconnect"; }

# A download in flight when the link goes is reset, not left hanging.
TUN_CURL_TIME=200 tun_curl --limit-rate 200k -o /dev/null "$URL/big" 2>"$BED_TMP/curl.err" &
curl_pid=$!
sleep 1

# The link cut for 70 s (the router drops everything it would forward).
bed_router nft -f - <<NFT || bed_fail "nft cut"
table inet cut {
    chain forwarded {
        type filter hook forward priority 0; policy drop;
    }
}
NFT
tun_reset_leak
cut=$(now_ms)
losses() { grep -c "tunnel lost" "$UP_ERR"; }
for _ in $(seq 1 300); do
    [ "$(losses)" -ge 2 ] && break
    sleep 0.1
done
detected=$(now_ms)
[ "$(losses)" -ge 2 ] || { tun_dump; bed_fail "the silent loss was not noticed within 30 s"; }
echo "silent loss noticed after $((detected - cut)) ms" >&2
[ $((detected - cut)) -lt 21000 ] || bed_fail "silent loss noticed after $((detected - cut)) ms"
wait "$curl_pid" && bed_fail "the download in flight did not fail"
# During the gap: new connections are refused, DNS goes nowhere, nothing
# leaves in the clear.
for _ in 1 2 3; do
    if TUN_CURL_TIME=3 tun_curl "$URL/small" >/dev/null 2>&1; then bed_fail "a connection worked during the gap"; fi
    bed_client dig +short +time=1 +tries=1 @1.1.1.1 svc.bed.test >/dev/null 2>&1
    sleep 1
done
while [ $(($(now_ms) - cut)) -lt 70000 ]; do sleep 1; done
[ "$(tun_leaked)" = 0 ] || bed_fail "$(tun_leaked) packets left the client in the clear during the gap"
bed_router nft delete table inet cut
restored=$(now_ms)
t2=$(wait_up_again 60 2)
echo "link restored -> tunnel is up again: $((t2 - restored)) ms" >&2
[ "$(tun_curl "$URL/small")" = "small file" ] || { tun_dump; bed_fail "download after the link came back"; }
[ "$(bed_client dig +short +time=3 +tries=2 @1.1.1.1 svc.bed.test)" = "$BED_SERVICE_ADDR" ] ||
    { tun_dump; bed_fail "DNS after the link came back"; }

tun_stop
tun_expect_rc 0
bed_client nft delete table inet leak
tun_expect_unchanged "$before" "client state differs after the reconnecting tunnel"
bed_expect_clean "$UP_PID"
echo "tunnel_reconnect: ok"
