#!/usr/bin/env bash
# UDP flows through the gateway: two local ports are two flows with two
# source ports on the server side, and answered DNS flows are expired with
# their server sockets closed.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
tun_udp_port_service

tun_up CORVANE_IPV6=off CORVANE_LOG=debug -- || { tun_dump; bed_fail "tunnel did not come up"; }
bed_expect_contains "$UP_ERR" "UDP gateway is ready"

a1=$(tun_udp_ask 40001) a2=$(tun_udp_ask 40001) b=$(tun_udp_ask 40002)
[ -n "$a1" ] && [ -n "$b" ] || { tun_dump; bed_fail "no UDP answer: '$a1' '$b'"; }
[ "$a1" = "$a2" ] || bed_fail "one local port took two flows: $a1 $a2"
[ "$a1" != "$b" ] || bed_fail "two local ports share one server socket: $a1"
bed_expect_contains "$UP_ERR" "UDP reply $BED_SERVICE_ADDR:7777 -> 10.7.0.1:40001"

# DNS flows: once answered they are forgotten after a few seconds, on both
# ends (the gateway's sockets close).
for i in 1 2 3 4 5; do
    [ "$(bed_client dig +short +time=3 +tries=1 @1.1.1.1 svc.bed.test)" = "$BED_SERVICE_ADDR" ] ||
        { tun_dump; bed_fail "DNS query $i"; }
done
# The flows are spread over the gateway streams: the sockets of every
# helper udp count.
helpers=$(pgrep -u "$BED_SSH_USER" -f "helper udp")
[ -n "$helpers" ] || bed_fail "no helper udp on the server"
count_sockets() {
    local h
    for h in $helpers; do ls -l "/proc/$h/fd" 2>/dev/null; done | grep -c socket
}
with_flows=$(count_sockets)
for i in $(seq 1 150); do
    [ "$(count_sockets)" -le $((with_flows - 5)) ] && break
    sleep 0.1
done
[ "$(count_sockets)" -le $((with_flows - 5)) ] || bed_fail "DNS flow sockets not closed ($with_flows -> $(count_sockets))"
# Each of those flows was expired on the client side as well (whole lines:
# "expired" alone turns up in unrelated messages too).
expired=$(grep -cE '^[^ ]+ DEBUG corvane::udpgw: UDP flow [0-9]+ expired$' "$UP_ERR")
[ "$expired" -ge 5 ] || { tun_dump; bed_fail "expected 5 or more 'UDP flow N expired' lines, got $expired"; }

tun_stop
tun_expect_rc 0
echo "tunnel_udp: ok"
