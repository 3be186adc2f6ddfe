#!/usr/bin/env bash
# CORVANE_HOST names the server by a name that only DNS knows, and the
# client's resolver sits at an address that, once the tunnel is up, is
# reached through the tunnel (as the tunnel's own DNS server is once the
# resolver file is rewritten). After a loss nothing answers the name: the
# rebuild connects to the address the name had when the master last came
# up, while the host key is still checked under the name (known_hosts holds
# only the name; strict checking). With reconnect on, a killed master and a
# move to another network are each recovered from within seconds, with and
# without the kill switch (which lets nothing out meanwhile, DNS included);
# the teardown leaves the host as before.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
bed_second_network
URL="http://$BED_SERVICE_ADDR:8080/small"
NAME=srv.bed.test
DNS_ADDR=10.77.6.53

# The LAN's resolver on the router, reachable from both client networks
# and, through the tunnel, from the server.
ip -n "$BED_NS_ROUTER" addr add "$DNS_ADDR/32" dev lo
ip -n "$BED_NS_SERVER" route add "$DNS_ADDR/32" via "$BED_ROUTER_INNER"
bed_spawn "$BED_NS_ROUTER" "$BED_TMP/dnsmasq-lan.log" /usr/sbin/dnsmasq --keep-in-foreground --no-resolv \
    --no-hosts --bind-interfaces --listen-address="$DNS_ADDR" --user=root \
    --pid-file="$BED_TMP/dnsmasq-lan.pid" --address=/"$NAME"/"$BED_SERVER_ADDR" --log-facility=-
echo "nameserver $DNS_ADDR" >"/etc/netns/$BED_NS_CLIENT/resolv.conf"
for _ in $(seq 1 50); do
    bed_client getent ahostsv4 "$NAME" | grep -q "^$BED_SERVER_ADDR " && break
    sleep 0.1
done
bed_client getent ahostsv4 "$NAME" | grep -q "^$BED_SERVER_ADDR " || bed_fail "the client does not resolve $NAME"
# The server's key under its name only.
known="$(bed_home "$BED_LOCAL_USER")/.ssh/known_hosts"
echo "$NAME $(cut -d' ' -f1,2 "$BED_TMP/sshd/host_ed25519.pub")" >"$known"
known_before=$(cat "$known")
before=$(tun_snapshot)
tun_count_leaks

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Milliseconds from $1 until a request through the tunnel succeeds (at most
# 20 s).
back_after() {
    local since=$1
    while [ $(($(now_ms) - since)) -lt 20000 ]; do
        if [ "$(TUN_CURL_TIME=1 tun_curl "$URL" 2>/dev/null)" = "small file" ]; then
            echo $(($(now_ms) - since))
            return 0
        fi
        sleep 0.2
    done
    tun_dump
    bed_fail "the tunnel did not carry traffic within 20 s"
}
expect_back() {  # WHAT MS
    echo "host name: $1: back after $2 ms" >&2
    [ "$2" -le 10000 ] || { tun_dump; bed_fail "$1: back after $2 ms"; }
}
link_settled() {
    for _ in $(seq 1 50); do
        bed_client ip -6 route show dev "$BED_CLIENT_DEV" | grep -q '^fe80' && return 0
        sleep 0.1
    done
}
# The running master goes to the server's address, its key checked as the
# name's.
expect_pinned_master() {
    local args
    args=$(pgrep -a -u "$BED_LOCAL_USER" -f -- "-M -S" | head -n1)
    case "$args" in
        *"-o HostName=$BED_SERVER_ADDR -o HostKeyAlias=$NAME "*) ;;
        *) bed_fail "the rebuilt master is not pinned to the address: $args" ;;
    esac
}

run() {  # SETTINGS...
    tun_up CORVANE_HOST="$BED_SSH_USER@$NAME" CORVANE_RECONNECT=on CORVANE_IPV6=off \
        CORVANE_SSH_ARGS="-o BatchMode=yes -o ConnectTimeout=10 -o StrictHostKeyChecking=yes" "$@" -- ||
        { tun_dump; bed_fail "tunnel did not come up"; }
    [ "$(tun_curl "$URL")" = "small file" ] || bed_fail "first download"
    # Through the tunnel the name still resolves.
    bed_client getent ahostsv4 "$NAME" | grep -q "^$BED_SERVER_ADDR " || bed_fail "no DNS through the tunnel"
    tun_reset_leak

    local t
    t=$(now_ms)
    tun_kill_master
    expect_back "$* killed master" "$(back_after "$t")"
    bed_expect_contains "$UP_ERR" "$NAME does not resolve now"
    expect_pinned_master

    bed_move_client 2
    t=$(now_ms)
    expect_back "$* moved to another network" "$(back_after "$t")"
    bed_client ip route show "$BED_SERVER_ADDR" | grep -q "via $BED_ROUTER_ADDR2 dev $BED_CLIENT_DEV2" ||
        { bed_client ip route >&2; bed_fail "the bypass route did not follow the move"; }
    expect_pinned_master
    bed_move_client 1
    back_after "$(now_ms)" >/dev/null
    if [ "${*/CORVANE_KILL_SWITCH=on/}" != "$*" ]; then
        # Only ssh to the server left while it held (the counter watches the
        # first network's link: the gap after the killed master, the way back).
        [ "$(tun_leaked)" = 0 ] || bed_fail "$(tun_leaked) packets left in the clear while the kill switch held"
    fi

    tun_stop
    tun_expect_rc 0
    link_settled
    tun_expect_unchanged "$before" "host differs after the tunnel by host name ($*)"
    bed_expect_clean "$UP_PID"
    [ "$(cat "$known")" = "$known_before" ] || bed_fail "known_hosts changed: $(cat "$known")"
}

run
run CORVANE_KILL_SWITCH=on
echo "tunnel_host_name: ok"
