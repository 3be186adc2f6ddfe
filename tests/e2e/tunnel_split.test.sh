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
tun_expect_unchanged "$before" "client state differs after the tunnel"

# The server has no IPv6 (auto decides to block): only the listed IPv6
# network is blocked; the rest of the client's IPv6 stays as it was.
bed_client ip -6 addr add 2001:db8:5::1/64 dev "${BED_ID}-c" nodad
bed_client ip -6 route add default via 2001:db8:5::fe
v6_before=$(bed_client ip -6 route show | sort)
tun_up CORVANE_MODE=split CORVANE_ROUTES="10.77.3.0/24, 2001:db8:99::/48" -- ||
    { tun_dump; bed_fail "tunnel did not come up (IPv6 auto)"; }
bed_expect_contains "$UP_ERR" "server has no global IPv6; blocking IPv6"
v6_up=$(bed_client ip -6 route show | sort)
# (The TUN's own link-local route comes and goes with the interface.)
[ "$(grep -v -e '^blackhole 2001:db8:99::/48' -e "dev $TUN_NAME " <<<"$v6_up")" = "$v6_before" ] || {
    diff <(echo "$v6_before") <(echo "$v6_up") >&2
    bed_fail "split mode changed IPv6 routes it was not asked for"
}
grep -q '^blackhole 2001:db8:99::/48' <<<"$v6_up" || bed_fail "listed IPv6 network not blocked"
bed_client ip -6 route get 2001:db8:77::9 | grep -q "dev ${BED_ID}-c" || bed_fail "unlisted IPv6 no longer routed"
tun_stop
tun_expect_rc 0
[ "$v6_before" = "$(bed_client ip -6 route show | sort)" ] || bed_fail "IPv6 routes differ after the tunnel"
echo "tunnel_split: ok"
