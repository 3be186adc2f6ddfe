#!/usr/bin/env bash
# ping through the tunnel, IPv4 and IPv6: the echo requests travel through
# the UDP gateway and the helper's unprivileged ICMP sockets. A server that
# refuses such sockets is named once with a WARN, and pings go unanswered.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
tun_server_global_ipv6

V6_REMOTE=2001:db8:77:2::2
if bed_client ping -c 1 -W 1 "$BED_SERVICE_ADDR" >/dev/null 2>&1; then bed_fail "ping answered without the tunnel"; fi

tun_up CORVANE_LOG=debug -- || { tun_dump; bed_fail "tunnel did not come up"; }
bed_expect_contains "$UP_ERR" "server has global IPv6; enabling IPv6"
out=$(bed_client ping -c 3 -i 0.3 -W 3 "$BED_SERVICE_ADDR" 2>&1) || { tun_dump; bed_fail "IPv4 ping: $out"; }
grep -q "3 received" <<<"$out" || bed_fail "IPv4 ping: $out"
grep -q "icmp_seq=3 " <<<"$out" || bed_fail "IPv4 ping sequence: $out"
out=$(bed_client ping -6 -c 3 -i 0.3 -W 3 "$V6_REMOTE" 2>&1) || { tun_dump; bed_fail "IPv6 ping: $out"; }
grep -q "3 received" <<<"$out" || bed_fail "IPv6 ping: $out"
bed_expect_lacks "$UP_ERR" "refuses ICMP sockets"

# The server stops allowing ICMP sockets: a new ping (a new identifier, so a
# new flow) goes unanswered and the refusal is named once by each helper
# that meets it: the two flows may take the two gateway streams of the
# default CORVANE_UDP_CHANNELS=2, three echo requests in all.
ip netns exec "$BED_NS_SERVER" sysctl -q -w net.ipv4.ping_group_range="1 0"
if bed_client ping -c 2 -i 0.3 -W 1 "$BED_SERVICE_ADDR" >/dev/null 2>&1; then bed_fail "ping answered despite refusal"; fi
bed_client ping -c 1 -W 1 "$BED_REMOTE_ADDR" >/dev/null 2>&1
refusals=$(grep -c "refuses ICMP sockets" "$UP_ERR")
[ "$refusals" -ge 1 ] && [ "$refusals" -le 2 ] ||
    { tun_dump; bed_fail "expected a refusal warning from each of at most two helpers, got $refusals"; }
bed_expect_contains "$UP_ERR" "WARN corvane::helper: this server refuses ICMP sockets"
tun_stop
tun_expect_rc 0

# CORVANE_UDP=false turns ping off with the rest of UDP.
tun_up CORVANE_UDP=false CORVANE_DNS_MODE=off CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel without UDP"; }
ip netns exec "$BED_NS_SERVER" sysctl -q -w net.ipv4.ping_group_range="0 2147483647"
if bed_client ping -c 1 -W 1 "$BED_SERVICE_ADDR" >/dev/null 2>&1; then bed_fail "ping answered with CORVANE_UDP=false"; fi
tun_stop
tun_expect_rc 0
echo "tunnel_ping: ok"
