#!/usr/bin/env bash
# Split mode: only the listed networks (and the DNS server) enter the TUN.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
before=$(tun_snapshot)

tun_up CORVANE_MODE=split CORVANE_ROUTES="10.77.3.0/24, 2001:db8:99::/48" CORVANE_IPV6=off -- ||
    { tun_dump; bed_fail "tunnel did not come up"; }
bed_client ip route get 10.77.3.10 | grep -q "dev $TUN_NAME" || bed_fail "listed network not routed into the TUN"
bed_client ip route get 1.1.1.1 | grep -q "dev $TUN_NAME" || bed_fail "DNS server not routed into the TUN"
bed_client ip route get 10.77.2.2 | grep -q "dev $TUN_NAME" && bed_fail "unlisted network routed into the TUN"
bed_client ip -6 route show | grep -q "2001:db8:99::/48 dev $TUN_NAME" || bed_fail "IPv6 split route missing"
[ "$(tun_curl "http://$BED_SERVICE_ADDR:8080/small")" = "small file" ] || { tun_dump; bed_fail "listed network"; }
answer=$(bed_client dig +short +time=3 +tries=2 @1.1.1.1 svc.bed.test)
[ "$answer" = "$BED_SERVICE_ADDR" ] || { tun_dump; bed_fail "DNS in split mode: '$answer'"; }

tun_stop
tun_expect_rc 0
[ "$before" = "$(tun_snapshot)" ] || bed_fail "client state differs after the tunnel"
echo "tunnel_split: ok"
