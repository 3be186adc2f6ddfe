#!/usr/bin/env bash
# CORVANE_LANES: with 4 the TUN is multi-queue with 4 queues, the kernel
# spreads new connections and UDP flows over the lanes (each of which
# carries some), every connection and every DNS answer arrives whole;
# with 1 the TUN is a single queue and one lane carries everything.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
URL="http://$BED_SERVICE_ADDR:8080"

# Twenty-four new connections (each from a port of its own) and eight DNS
# queries; every one answered.
traffic() {
    local i
    for i in $(seq 1 24); do
        [ "$(tun_curl "$URL/small")" = "small file" ] || { tun_dump; bed_fail "$1: connection $i not answered"; }
    done
    for i in $(seq 1 8); do
        [ "$(bed_client dig +short +time=3 +tries=2 @1.1.1.1 svc.bed.test)" = "$BED_SERVICE_ADDR" ] ||
            { tun_dump; bed_fail "$1: DNS query $i not answered"; }
    done
}
# The lanes that accepted at least one TCP connection (logged at the end).
busy_lanes() { grep -cE "lane [0-9]+: [1-9][0-9]* TCP connections accepted" "$UP_ERR"; }

# --- Four lanes.
tun_up CORVANE_IPV6=off CORVANE_LANES=4 CORVANE_LOG=debug -- || { tun_dump; bed_fail "tunnel did not come up"; }
link=$(bed_client ip -details link show "$TUN_NAME")
[[ "$link" == *multi_queue* && "$link" == *"numqueues 4 "* ]] || bed_fail "TUN with 4 lanes: $link"
traffic "four lanes"
# A big download stays on its lane from its first segment to its last.
sum=$(tun_curl --max-time 120 "$URL/big" | sha256sum | cut -d' ' -f1)
[ "$sum" = "$TUN_BIG_SHA" ] || { tun_dump; bed_fail "100 MB download checksum mismatch"; }
tun_stop
tun_expect_rc 0
n=$(busy_lanes)
[ "$n" -ge 2 ] || { tun_dump; bed_fail "$n lanes accepted connections, expected several"; }
grep -qE "UDP reply .* to lane [1-9]" "$UP_ERR" || { tun_dump; bed_fail "no UDP reply went to a lane but the first"; }
grep -q "lane 4:" "$UP_ERR" && bed_fail "a fifth lane"

# --- One lane: today's single packet thread on a single-queue TUN.
tun_up CORVANE_IPV6=off CORVANE_LANES=1 CORVANE_LOG=debug -- || { tun_dump; bed_fail "tunnel did not come up"; }
link=$(bed_client ip -details link show "$TUN_NAME")
[[ "$link" != *multi_queue* ]] || bed_fail "TUN with 1 lane is multi-queue: $link"
traffic "one lane"
tun_stop
tun_expect_rc 0
grep -qE "to lane [1-9]|lane [0-9]+: " "$UP_ERR" && { tun_dump; bed_fail "more than one lane with CORVANE_LANES=1"; }
bed_expect_clean "$UP_PID"
echo "tunnel_lanes: ok"
