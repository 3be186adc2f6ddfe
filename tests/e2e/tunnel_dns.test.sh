#!/usr/bin/env bash
# DNS as split-tunnel users need it, under the resolver file method (this
# bed has no systemd-resolved, so the resolvectl method is covered by the
# unit tests' stand-in only). A resolver on the client's LAN (dnsmasq on the
# router, on-link as home routers are) and the tunnel's resolver (dnsmasq on
# 1.1.1.1 behind the server) give different answers for the same names, and
# both log every query.
#  1. split mode with CORVANE_DNS_DOMAINS: names in the domain reach the
#     tunnel's server (after the first, silent, server of the list gives
#     way), all others the LAN resolver only; a truncated answer is asked
#     again over TCP through the tunnel.
#  2. full mode: not one packet to port 53 leaves on the uplink while
#     getent, dig and curl resolve names.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup

TUN_FORWARDER=10.7.0.1  # the TUN's own address: where the forwarder answers
BIG_TXT=$(printf '"%s",' "$(head -c 250 /dev/zero | tr '\0' a)" "$(head -c 250 /dev/zero | tr '\0' b)" \
    "$(head -c 250 /dev/zero | tr '\0' c)")
BIG_TXT=${BIG_TXT%,}

# The tunnel's resolver: the right answers.
bed_spawn "$BED_NS_REMOTE" "$BED_TMP/dns.remote.log" /usr/sbin/dnsmasq --keep-in-foreground --no-resolv \
    --no-hosts --bind-interfaces --listen-address=1.1.1.1 --except-interface=lo --user=root \
    --pid-file="$BED_TMP/dnsmasq.remote.pid" --log-queries --log-facility=- \
    --address=/svc.bed.test/"$BED_SERVICE_ADDR" --address=/x.corp.test/"$BED_SERVICE_ADDR" \
    --address=/y.corp.test/"$BED_SERVICE_ADDR" --txt-record=big.corp.test,"$BIG_TXT"
# The LAN's resolver: other answers for the same names, and the LAN's own.
bed_spawn "$BED_NS_ROUTER" "$BED_TMP/dns.lan.log" /usr/sbin/dnsmasq --keep-in-foreground --no-resolv \
    --no-hosts --bind-interfaces --listen-address="$BED_ROUTER_ADDR" --except-interface=lo --user=root \
    --listen-address="$BED_ROUTER_INNER" \
    --pid-file="$BED_TMP/dnsmasq.lan.pid" --log-queries --log-facility=- \
    --address=/lan.test/10.77.1.97 --address=/x.corp.test/10.77.1.99 --address=/svc.bed.test/10.77.1.98
for _ in $(seq 1 50); do
    bed_remote dig +short +time=1 +tries=1 @1.1.1.1 svc.bed.test 2>/dev/null | grep -q . &&
        bed_router dig +short +time=1 +tries=1 @"$BED_ROUTER_ADDR" www.lan.test 2>/dev/null | grep -q . && break
    sleep 0.1
done
printf 'nameserver %s\nsearch bed.test\noptions timeout:3\n' "$BED_ROUTER_ADDR" >"$BED_TMP/resolv.conf"
original=$(cat "$BED_TMP/resolv.conf")

# Runs a command in the client namespace with the bed's resolver file as
# /etc/resolv.conf (the file the tunnel rewrites).
by_name() {
    bed_client unshare -m --propagation private sh -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' \
        "$BED_TMP/resolv.conf" "$@"
}
addr_of() { by_name getent ahostsv4 "$1" | awk 'NR==1{print $1}'; }
queries() { grep -c "query\[A\] $2 " "$1"; }  # LOG NAME

# Packets to port 53 that leave on the client's uplink.
bed_client nft -f - <<NFT || bed_fail "nft"
table inet dns_leak {
    counter dns {}
    counter silent {}
    chain out {
        type filter hook output priority 0;
        oifname "$BED_CLIENT_DEV" udp dport 53 counter name dns
        oifname "$BED_CLIENT_DEV" tcp dport 53 counter name dns
        oifname "$TUN_NAME" ip daddr 10.77.3.53 udp dport 53 counter name silent
    }
}
NFT
leaked() { bed_client nft -j list counter inet dns_leak "${1:-dns}" | grep -o '"packets": [0-9]*' | grep -o '[0-9]*$'; }
# DNS over TCP that the server's side sends towards the tunnel's resolver.
bed_server nft -f - <<NFT || bed_fail "nft server"
table inet dns_tcp {
    counter tcp53 {}
    chain out {
        type filter hook output priority 0;
        ip daddr 1.1.1.1 tcp dport 53 tcp flags syn counter name tcp53
    }
}
NFT
tcp_to_resolver() { bed_server nft -j list counter inet dns_tcp tcp53 | grep -o '"packets": [0-9]*' | grep -o '[0-9]*$'; }

# Without the tunnel: the LAN answers every name, and the counter sees it.
[ "$(addr_of x.corp.test)" = 10.77.1.99 ] || bed_fail "the LAN resolver does not answer x.corp.test"
[ "$(leaked)" -gt 0 ] || bed_fail "the counter misses DNS on the uplink"
before=$(tun_snapshot)

# ---- 1. Split mode, names by domain, the first server silent.
# 10.77.3.53 is routed into the TUN but the server has no route to it: the
# helper's datagrams to it go nowhere.
tun_up CORVANE_MODE=split CORVANE_ROUTES=10.77.3.0/24 CORVANE_IPV6=off \
    CORVANE_DNS_SERVER=10.77.3.53,1.1.1.1 CORVANE_DNS_DOMAINS=corp.test -- ||
    { tun_dump; bed_fail "tunnel did not come up (split)"; }
[ "$(cat "$BED_TMP/resolv.conf")" = "$(printf 'nameserver %s\nsearch bed.test\noptions timeout:3\noptions edns0' \
    "$TUN_FORWARDER")" ] || bed_fail "resolver file while up: $(cat "$BED_TMP/resolv.conf")"
bed_client ip route get 10.77.3.53 | grep -q "dev $TUN_NAME" || bed_fail "DNS servers not routed into the TUN"
bed_corvane -- status -v
grep -qF "  dns: 10.77.3.53, 1.1.1.1 for corp.test" "$BED_OUT" || bed_fail "status -v: $(cat "$BED_OUT" "$BED_ERR")"

lan_corp=$(queries "$BED_TMP/dns.lan.log" x.corp.test)
[ "$(addr_of x.corp.test)" = "$BED_SERVICE_ADDR" ] || { tun_dump; bed_fail "x.corp.test not from the tunnel"; }
bed_expect_contains "$UP_ERR" "DNS server 10.77.3.53:53 did not answer in time; asking 1.1.1.1:53 first now"
# The server that answered is asked first from then on.
silent=$(leaked silent)
[ "$silent" -ge 1 ] || bed_fail "the first server was never asked"
[ "$(addr_of y.corp.test)" = "$BED_SERVICE_ADDR" ] || { tun_dump; bed_fail "y.corp.test"; }
[ "$(leaked silent)" = "$silent" ] || bed_fail "the silent server was asked again"
[ "$(addr_of www.lan.test)" = 10.77.1.97 ] || { tun_dump; bed_fail "www.lan.test not from the LAN"; }
[ "$(addr_of svc)" = 10.77.1.98 ] || bed_fail "a short name outside the domain not from the LAN"
[ "$(by_name curl -sS --max-time 10 http://x.corp.test/)" = "corvane bed" ] || bed_fail "curl by name"
[ "$(queries "$BED_TMP/dns.lan.log" x.corp.test)" = "$lan_corp" ] || bed_fail "x.corp.test reached the LAN resolver"
[ "$(queries "$BED_TMP/dns.remote.log" x.corp.test)" -ge 1 ] || bed_fail "the tunnel's resolver did not see x.corp.test"
[ "$(queries "$BED_TMP/dns.remote.log" www.lan.test)" = 0 ] || bed_fail "www.lan.test reached the tunnel's resolver"
# The forwarder answers this machine only; other hosts get nothing.
bed_router ip route add 10.7.0.0/24 via "$BED_CLIENT_ADDR"
bed_router dig +short +time=1 +tries=1 @"$TUN_FORWARDER" x.corp.test >/dev/null 2>&1 &&
    bed_fail "the forwarder answers the LAN"

# A TXT answer of about 800 bytes to a query without EDNS: truncated over
# UDP, asked again over TCP, through the tunnel, from the same server.
syn=$(tcp_to_resolver)
out=$(bed_client dig +noedns +time=5 +tries=1 @"$TUN_FORWARDER" big.corp.test TXT)
[ "$(grep -o 'ccccc*' <<<"$out" | head -n1 | wc -c)" = 251 ] || { echo "$out" >&2; bed_fail "big TXT answer"; }
[ "$(tcp_to_resolver)" -gt "$syn" ] || bed_fail "no DNS over TCP through the tunnel"
tun_stop
tun_expect_rc 0
[ "$(cat "$BED_TMP/resolv.conf")" = "$original" ] || bed_fail "resolver file not restored"
tun_expect_unchanged "$before" "client state differs after split DNS"

# ---- 2. Full mode: nothing to port 53 on the uplink.
bed_client nft reset counter inet dns_leak dns >/dev/null
lan_svc=$(queries "$BED_TMP/dns.lan.log" svc.bed.test)
tun_up CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up (full)"; }
[ "$(addr_of svc.bed.test)" = "$BED_SERVICE_ADDR" ] || { tun_dump; bed_fail "getent in full mode"; }
[ "$(by_name dig +short +time=3 +tries=1 svc.bed.test)" = "$BED_SERVICE_ADDR" ] || bed_fail "dig in full mode"
[ "$(by_name curl -sS --max-time 10 http://svc/)" = "corvane bed" ] || bed_fail "curl by name in full mode"
out=$(by_name dig +noedns +time=5 +tries=1 big.corp.test TXT)
[ "$(grep -o 'aaaaa*' <<<"$out" | head -n1 | wc -c)" = 251 ] || { echo "$out" >&2; bed_fail "big TXT in full mode"; }
[ "$(leaked)" = 0 ] || bed_fail "$(leaked) packets to port 53 left on the uplink in full mode"
[ "$(queries "$BED_TMP/dns.lan.log" svc.bed.test)" = "$lan_svc" ] || bed_fail "the LAN resolver was asked in full mode"
tun_stop
tun_expect_rc 0
tun_expect_unchanged "$before" "client state differs after full mode"

# ---- 3. Full mode with names by domain and a resolver one router away (as
# a provider's is): other names are asked from the host, outside the TUN
# (the resolver sees the client's own address, not the server's).
printf 'nameserver %s\n' "$BED_ROUTER_INNER" >"$BED_TMP/resolv.conf"
tun_up CORVANE_IPV6=off CORVANE_DNS_DOMAINS=corp.test -- || { tun_dump; bed_fail "tunnel did not come up (full, domains)"; }
bed_client ip route get "$BED_ROUTER_INNER" | grep -q "dev $TUN_NAME" || bed_fail "the resolver is not routed into the TUN"
[ "$(addr_of far.lan.test)" = 10.77.1.97 ] || { tun_dump; bed_fail "far.lan.test in full mode with domains"; }
grep -q "query\[A\] far.lan.test from $BED_CLIENT_ADDR" "$BED_TMP/dns.lan.log" ||
    { cat "$BED_TMP/dns.lan.log" >&2; bed_fail "other names did not go to the host's resolver outside the TUN"; }
[ "$(addr_of x.corp.test)" = "$BED_SERVICE_ADDR" ] || { tun_dump; bed_fail "x.corp.test in full mode with domains"; }
tun_stop
tun_expect_rc 0
[ "$(cat "$BED_TMP/resolv.conf")" = "nameserver $BED_ROUTER_INNER" ] || bed_fail "resolver file not restored (3)"
echo "tunnel_dns: ok"
