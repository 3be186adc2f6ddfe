#!/usr/bin/env bash
# IPv6 in auto mode: a server with global IPv6 gets IPv6 routed through the
# tunnel (fragmented datagrams too); without it, IPv6 is blocked.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
before=$(tun_snapshot)

# No global IPv6 on the server: blocked.
tun_up -- || { tun_dump; bed_fail "tunnel did not come up"; }
bed_expect_contains "$UP_ERR" "server has no global IPv6; blocking IPv6"
bed_client ip -6 route show table all | grep -q "blackhole" || bed_fail "no IPv6 blackhole route"
tun_stop
tun_expect_rc 0
tun_expect_unchanged "$before" "client state differs after the blocked-IPv6 tunnel"

# Global IPv6 on the server: enabled, and an IPv6 destination is reached.
tun_server_global_ipv6
before=$(tun_snapshot)
tun_up -- || { tun_dump; bed_fail "tunnel did not come up with IPv6"; }
bed_expect_contains "$UP_ERR" "server has global IPv6; enabling IPv6"
bed_client ip -6 addr show dev "$TUN_NAME" | grep -q "fd00:7::1/64" || bed_fail "TUN has no IPv6 address"
body=$(tun_curl -g "http://[2001:db8:77:2::2]:8080/small") || { tun_dump; bed_fail "IPv6 destination"; }
[ "$body" = "small file" ] || bed_fail "IPv6 body: $body"
# A datagram larger than the TUN's MTU leaves the application as IPv6
# fragments; put back together, it reaches the remote and is echoed whole.
bed_spawn "$BED_NS_REMOTE" "$BED_TMP/udp6.log" socat UDP6-RECVFROM:7778,bind="[2001:db8:77:2::2]",fork EXEC:cat
sleep 0.3
big=$(head -c 3000 /dev/zero | tr '\0' x)
for _ in 1 2 3; do
    echoed=$(bed_client socat -T 3 - "UDP6:[2001:db8:77:2::2]:7778" <<<"$big")
    [ -n "$echoed" ] && break
done
[ "${#echoed}" = 3000 ] || { tun_dump; bed_fail "a fragmented IPv6 datagram came back with ${#echoed} bytes"; }
tun_stop
tun_expect_rc 0
tun_expect_unchanged "$before" "client state differs after the IPv6 tunnel"
echo "tunnel_ipv6: ok"
