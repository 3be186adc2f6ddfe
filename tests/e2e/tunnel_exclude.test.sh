#!/usr/bin/env bash
# Exclusions in full mode: an excluded network is reached directly, as
# without the tunnel (the server sees the client's own address), while
# everything else goes through the tunnel; the exclusion's route is gone
# afterwards.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup

# A service on the server at 10.77.5.1, which the router reaches directly;
# it answers with the address it sees the connection come from.
ip -n "$BED_NS_SERVER" addr add 10.77.5.1/32 dev "${BED_ID}-s"
ip -n "$BED_NS_ROUTER" route add 10.77.5.0/24 via "$BED_SERVER_ADDR"
bed_spawn "$BED_NS_SERVER" "$BED_TMP/peer.log" socat TCP-LISTEN:8090,bind=10.77.5.1,reuseaddr,fork \
    SYSTEM:'echo $SOCAT_PEERADDR'
bed__wait_port "$BED_NS_SERVER" 10.77.5.1 8090
seen() { bed_client socat -T 5 - TCP:10.77.5.1:8090 </dev/null; }
[ "$(seen)" = "$BED_CLIENT_ADDR" ] || bed_fail "service not reached directly without the tunnel"
before=$(tun_snapshot)

# Without the exclusion the service is reached through the tunnel: the
# helper's connection comes from the server itself.
tun_up CORVANE_IPV6=off CORVANE_DNS_MODE=off -- || { tun_dump; bed_fail "tunnel did not come up"; }
through=$(seen)
[ -n "$through" ] && [ "$through" != "$BED_CLIENT_ADDR" ] || { tun_dump; bed_fail "not through the tunnel: '$through'"; }
tun_stop
tun_expect_rc 0

tun_up CORVANE_IPV6=off CORVANE_DNS_MODE=off CORVANE_EXCLUDE="10.77.5.0/24, 10.77.1.0/24" -- ||
    { tun_dump; bed_fail "tunnel with exclusions did not come up"; }
bed_expect_contains "$UP_ERR" "excluding 10.77.5.0/24 from the tunnel"
bed_expect_lacks "$UP_ERR" "not implemented"
# The client's own link keeps its route, left alone.
bed_expect_contains "$UP_ERR" "a route to 10.77.1.0/24 exists already; using it and leaving it alone"
bed_client ip route show 10.77.5.0/24 | grep -q "via $BED_ROUTER_ADDR dev $BED_CLIENT_DEV" ||
    bed_fail "no route for the exclusion: $(bed_client ip route show)"
[ "$(seen)" = "$BED_CLIENT_ADDR" ] || { tun_dump; bed_fail "excluded network went through the tunnel"; }
[ "$(tun_curl "http://$BED_SERVICE_ADDR/")" = "corvane bed" ] || { tun_dump; bed_fail "the rest is not tunnelled"; }
tun_stop
tun_expect_rc 0
tun_expect_unchanged "$before" "client state differs after the tunnel (exclusion left behind?)"
echo "tunnel_exclude: ok"
