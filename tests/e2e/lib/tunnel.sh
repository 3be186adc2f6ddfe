# Tunnel scenarios on top of the namespace bed (bed.sh): more services in
# `remote`, `up` in the background of the client namespace, and snapshots of
# the client's network state to prove that a tunnel leaves nothing behind.
#
#   source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
#   bed_setup; tun_services
#   tun_up CORVANE_LOG=debug --        # waits for "tunnel is up"
#   bed_client curl -s http://$BED_SERVICE_ADDR:8080/small
#   tun_stop                           # SIGTERM, exit status in $UP_RC

source "$(dirname "${BASH_SOURCE[0]}")/bed.sh"

TUN_NAME=cvtun0
UP_PID=0
UP_ERR=""
UP_OUT=""
UP_RC=0

# Files (/small, /big of 100 MB) on $BED_SERVICE_ADDR:8080 and on the
# remote's IPv6 address, and DNS (dnsmasq) on 1.1.1.1:53 answering
# "svc.bed.test" with $BED_SERVICE_ADDR.
tun_services() {
    local d="$BED_TMP/www"
    mkdir -p "$d/root"
    echo "small file" >"$d/root/small"
    head -c 100000000 /dev/urandom >"$d/root/big"
    TUN_BIG_SHA=$(sha256sum "$d/root/big" | cut -d' ' -f1)
    # The remote's IPv6 address; the server joins that network only in
    # tun_server_global_ipv6.
    ip -n "$BED_NS_REMOTE" addr add 2001:db8:77:2::2/64 dev "${BED_ID}-r" nodad
    bed_remote_nginx www 2 "server {
        listen $BED_SERVICE_ADDR:8080;
        listen [2001:db8:77:2::2]:8080;
        root $d/root;
        location = /echo { return 200 \"got \$content_length\n\"; }
    }"
    bed__wait_port "$BED_NS_REMOTE" "$BED_SERVICE_ADDR" 8080

    bed_spawn "$BED_NS_REMOTE" "$BED_TMP/dnsmasq.log" /usr/sbin/dnsmasq --keep-in-foreground --no-resolv \
        --no-hosts --bind-interfaces --listen-address=1.1.1.1 --except-interface=lo --user=root \
        --pid-file="$BED_TMP/dnsmasq.pid" --address=/svc.bed.test/"$BED_SERVICE_ADDR" --log-facility=-
    local i
    for i in $(seq 1 50); do
        bed_remote dig +short +time=1 +tries=1 @1.1.1.1 svc.bed.test 2>/dev/null | grep -q . && break
        sleep 0.1
    done

    # The resolver file that the tunnel rewrites and must put back.
    printf 'nameserver 10.77.1.254\nsearch bed.test\n' >"$BED_TMP/resolv.conf"
    # Static configuration: the client's default route has metric 0.
    bed_client ip route show default | grep -q . || bed_fail "client has no default route"
}

# A UDP service on $BED_SERVICE_ADDR:7777 that answers with the source port
# it saw (the server's socket of the flow).
tun_udp_port_service() {
    bed_spawn "$BED_NS_REMOTE" "$BED_TMP/udp.log" socat UDP4-RECVFROM:7777,bind="$BED_SERVICE_ADDR",fork \
        SYSTEM:'echo $SOCAT_PEERPORT'
    sleep 0.3
}

# The answer of that service to local port $1. UDP may lose a datagram (the
# forking socat drops one now and then on a loaded machine): asked up to
# three times from the same port, which is still the same flow.
tun_udp_ask() {
    local i answer
    for i in 1 2 3; do
        answer=$(bed_client socat -T 3 - UDP4:"$BED_SERVICE_ADDR":7777,sourceport="$1" <<<"ping")
        [ -n "$answer" ] && break
    done
    echo "$answer"
}

# Gives the server a global IPv6 address on the remote's network (the IPv6
# probe then says yes, and the remote's IPv6 address becomes reachable).
tun_server_global_ipv6() {
    ip -n "$BED_NS_SERVER" addr add 2001:db8:77:2::1/64 dev "${BED_ID}-i" nodad
}

# The client namespace's network state, for before/after comparisons.
tun_snapshot() {
    {
        bed_client ip route show table all | grep -v ' table local ' | sort
        bed_client ip -6 route show table all | grep -v ' table local ' | grep -v '^fe80' | sort
        bed_client ip -o addr show | awk '{print $2, $3, $4}' | sort
        echo "--- nftables tables of corvane"
        bed_client nft list tables | grep corvane
        echo "--- resolv.conf"
        cat "$BED_TMP/resolv.conf"
        echo "--- state"
        # The resolver backup stays by design: a second restore must work too.
        ls -A "$BED_TMP/state" | grep -vx "resolv.conf.bak"
    } 2>&1
}

# Fails with WHAT, showing the difference, unless the client's network state
# is still SNAPSHOT (an earlier tun_snapshot).
tun_expect_unchanged() {  # SNAPSHOT WHAT
    local now
    now=$(tun_snapshot)
    [ "$1" = "$now" ] || {
        diff <(echo "$1") <(echo "$now") >&2
        bed_fail "$2"
    }
}

# Starts `corvane up` in the background of the client namespace (same
# environment as bed_corvane) and returns at once.
# Takes only NAME=VALUE words (a final "--" is allowed). With TUN_SOFT_NOFILE
# set, `up` starts with that soft limit of open files (as many desktop
# sessions give: 1024).
tun_start() {
    [ $# -gt 0 ] && [ "${!#}" = "--" ] && set -- "${@:1:$#-1}"
    UP_OUT="$BED_TMP/up.out.$RANDOM"
    UP_ERR="$BED_TMP/up.err.$RANDOM"
    (if [ -n "${TUN_SOFT_NOFILE:-}" ]; then ulimit -Sn "$TUN_SOFT_NOFILE" || exit 1; fi
     bed__exec_corvane CORVANE_TUN_NAME="$TUN_NAME" "$@" -- up) \
        >"$UP_OUT" 2>"$UP_ERR" </dev/null &
    UP_PID=$!
    # A test that fails half-way must not leave it running (with reconnect
    # on it would never end by itself): the bed's teardown stops it.
    BED_PIDS+=("$UP_PID")
}

# tun_start, then waits until it logs "tunnel is up" or exits.
tun_up() {
    tun_start "$@"
    local i
    for i in $(seq 1 600); do
        grep -q "tunnel is up" "$UP_ERR" && return 0
        kill -0 "$UP_PID" 2>/dev/null || { bed_log "corvane up ended before the tunnel was up"; return 1; }
        sleep 0.1
    done
    bed_log "corvane up: no \"tunnel is up\" within 60 s"
    return 1
}

# Waits for the up process to end (at most `limit` seconds); status in UP_RC.
tun_wait() {
    local limit=${1:-30} i
    for i in $(seq 1 $((limit * 10))); do
        kill -0 "$UP_PID" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$UP_PID" 2>/dev/null; then
        kill -KILL "$UP_PID"
        wait "$UP_PID" 2>/dev/null
        bed_fail "corvane up did not end within ${limit}s"
    fi
    wait "$UP_PID"
    UP_RC=$?
}

tun_stop() {
    kill -TERM "$UP_PID" 2>/dev/null
    tun_wait 30
}

# A crash: SIGKILL to `up`, which can clean up nothing.
tun_crash() {
    kill -KILL "$UP_PID"
    wait "$UP_PID" 2>/dev/null
}

# SIGKILL to the running tunnel's ssh master.
tun_kill_master() {
    local master
    master=$(pgrep -u "$BED_LOCAL_USER" -f -- "-M -S" | head -n1)
    [ -n "$master" ] || bed_fail "no ssh master found"
    kill -KILL "$master"
}

# `corvane down` in the client namespace (NAME=VALUE words as for
# bed_corvane); fails unless it exits 0. Output in $BED_OUT / $BED_ERR.
tun_down() {
    bed_corvane "$@" -- down
    [ "$BED_RC" = 0 ] || bed_fail "down exited $BED_RC: $(cat "$BED_ERR")"
}

tun_dump() {
    echo "--- up stderr:" >&2
    cat "$UP_ERR" >&2
    if [ -f "$BED_TMP/sshd/sshd.log" ]; then
        echo "--- sshd (last lines):" >&2
        tail -n 25 "$BED_TMP/sshd/sshd.log" >&2
    fi
}

tun_expect_rc() {
    [ "$UP_RC" = "$1" ] || {
        tun_dump
        bed_fail "corvane up exited with $UP_RC, expected $1"
    }
}

# curl in the client namespace; prints the body, fails on any error.
tun_curl() { bed_client curl -sS --max-time "${TUN_CURL_TIME:-20}" "$@"; }

# A counter of the packets that leave the client's uplink in the clear: all
# but ssh to the server (and IPv6 neighbour discovery). tun_leaked prints it,
# tun_reset_leak sets it back to 0.
tun_count_leaks() {
    bed_client nft -f - <<NFT || bed_fail "nft"
table inet leak {
    counter clear {}
    chain out {
        type filter hook output priority 0;
        oifname "$BED_CLIENT_DEV" ip daddr $BED_SERVER_ADDR tcp dport 22 return
        oifname "$BED_CLIENT_DEV" meta l4proto != ipv6-icmp counter name clear
    }
}
NFT
}
tun_leaked() { bed_client nft -j list counter inet leak clear | grep -o '"packets": [0-9]*' | grep -o '[0-9]*$'; }
tun_reset_leak() { bed_client nft reset counter inet leak clear >/dev/null; }
