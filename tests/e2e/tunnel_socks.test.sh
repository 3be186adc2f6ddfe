#!/usr/bin/env bash
# An external SOCKS5 proxy (microsocks on the server) carries TCP without
# any ssh process; UDP must be off with it.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
before=$(tun_snapshot)

# UDP left on: refused before anything changes.
tun_up CORVANE_SOCKS="$BED_SERVER_ADDR:1080" -- && bed_fail "external proxy with UDP accepted"
tun_wait 10
tun_expect_rc 1
bed_expect_contains "$UP_ERR" "UDP gateway needs the built-in SSH tunnel; set CORVANE_UDP=false with CORVANE_SOCKS"

bed_spawn "$BED_NS_SERVER" "$BED_TMP/microsocks.log" microsocks -i "$BED_SERVER_ADDR" -p 1080
bed__wait_port "$BED_NS_SERVER" "$BED_SERVER_ADDR" 1080
tun_up CORVANE_SOCKS="$BED_SERVER_ADDR:1080" CORVANE_UDP=false CORVANE_DNS_MODE=off -- ||
    { tun_dump; bed_fail "tunnel did not come up"; }
bed_expect_contains "$UP_ERR" "using external SOCKS5 $BED_SERVER_ADDR:1080"
bed_expect_contains "$UP_ERR" "server has no global IPv6; blocking IPv6"
bed_expect_lacks "$UP_ERR" "SSH target"
[ -z "$(pgrep -u "$BED_LOCAL_USER" ssh)" ] || bed_fail "an ssh process runs with an external proxy"
# The proxy is one router away: its bypass route keeps the proxy connections
# out of the TUN.
bed_client ip route get "$BED_SERVER_ADDR" | grep -q "dev $BED_CLIENT_DEV" || bed_fail "the proxy is routed into the TUN"
[ "$(tun_curl "http://$BED_SERVICE_ADDR:8080/small")" = "small file" ] || { tun_dump; bed_fail "TCP via microsocks"; }
tun_stop
tun_expect_rc 0
tun_expect_unchanged "$before" "client state differs after the tunnel"
echo "tunnel_socks: ok"
