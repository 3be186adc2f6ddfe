#!/usr/bin/env bash
# Full mode over a metric-0 default route: TCP (small and 100 MB) and DNS
# through the tunnel, the resolver file while up and after, and a client
# left exactly as it was.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services

before=$(tun_snapshot)
URL="http://$BED_SERVICE_ADDR:8080"

# The upload service: reads to the end of input, then answers its checksum.
UPLOAD_PORT=7000
head -c 3000000 /dev/urandom >"$BED_TMP/upload"
upload_sum=$(sha256sum <"$BED_TMP/upload" | cut -d' ' -f1)
bed_spawn "$BED_NS_REMOTE" "$BED_TMP/upload.log" socat -t 20 \
    "TCP4-LISTEN:$UPLOAD_PORT,bind=$BED_SERVICE_ADDR,reuseaddr,fork" EXEC:sha256sum
bed__wait_port "$BED_NS_REMOTE" "$BED_SERVICE_ADDR" "$UPLOAD_PORT"

# Without the tunnel the remote service is out of reach.
if TUN_CURL_TIME=3 tun_curl "$URL/small" >/dev/null 2>&1; then bed_fail "remote reachable without the tunnel"; fi
if bed_client dig +short +time=1 +tries=1 @1.1.1.1 svc.bed.test >/dev/null 2>&1; then
    bed_fail "DNS answered without the tunnel"
fi

tun_up CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }
bed_expect_contains "$UP_ERR" "SOCKS5 endpoint: 127.0.0.1:"
bed_expect_contains "$UP_ERR" "SSH target $BED_SERVER_ADDR:22 (1 IPv4, 0 IPv6)"
bed_expect_contains "$UP_ERR" "TUN $TUN_NAME is up (mtu 1500)"

# Traffic really enters the TUN despite the metric-0 default route.
bed_client ip route get 10.77.3.10 | grep -q "dev $TUN_NAME" || bed_fail "route to the service avoids the TUN"
# The server is one router away: only the bypass host route keeps ssh out of
# the TUN (without it the master's own packets would enter the tunnel).
bed_client ip route show "$BED_SERVER_ADDR/32" | grep -q "via $BED_ROUTER_ADDR dev $BED_CLIENT_DEV" ||
    bed_fail "no bypass route for the SSH server"
bed_client ip route get "$BED_SERVER_ADDR" | grep -q "dev $BED_CLIENT_DEV" || bed_fail "the SSH server is routed into the TUN"

[ "$(tun_curl "$URL/small")" = "small file" ] || { tun_dump; bed_fail "small download"; }
sum=$(tun_curl --max-time 120 "$URL/big" | sha256sum | cut -d' ' -f1)
[ "$sum" = "$TUN_BIG_SHA" ] || { tun_dump; bed_fail "100 MB download checksum mismatch"; }

# An upload that half-closes still gets its whole answer: the client shuts
# its write side at the end of its input, and the service answers (the
# checksum of everything it read) only once it has seen that end.
[ "$(bed_client socat -t 20 -T 30 - "TCP:$BED_SERVICE_ADDR:$UPLOAD_PORT,shut-down" <"$BED_TMP/upload" |
    cut -d' ' -f1)" = "$upload_sum" ] || { tun_dump; bed_fail "no answer to an upload that half-closed"; }

answer=$(bed_client dig +short +time=3 +tries=2 @1.1.1.1 svc.bed.test)
[ "$answer" = "$BED_SERVICE_ADDR" ] || { tun_dump; bed_fail "DNS through the gateway: '$answer'"; }
[ "$(cat "$BED_TMP/resolv.conf")" = "$(printf 'nameserver 1.1.1.1\nsearch bed.test\noptions edns0')" ] ||
    bed_fail "resolver file while up: $(cat "$BED_TMP/resolv.conf")"
# Short names keep resolving: the system resolver, reading the rewritten
# file, completes "svc" with the search domain it kept.
short=$(bed_client unshare -m --propagation private sh -c \
    "mount --bind '$BED_TMP/resolv.conf' /etc/resolv.conf && getent ahostsv4 svc" | awk 'NR==1{print $1}')
[ "$short" = "$BED_SERVICE_ADDR" ] || { tun_dump; bed_fail "short name through the tunnel: '$short'"; }

tun_stop
tun_expect_rc 0
bed_expect_contains "$UP_ERR" "SIGTERM; shutting down"
tun_expect_unchanged "$before" "client state differs after the tunnel"
bed_expect_clean "$UP_PID"
if TUN_CURL_TIME=3 tun_curl "$URL/small" >/dev/null 2>&1; then bed_fail "remote reachable after the tunnel"; fi
echo "tunnel_full: ok"
