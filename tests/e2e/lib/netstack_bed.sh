# A three-namespace bed for the user-space stack, sourced by the netstack
# end-to-end test and benchmark.
#
#   C (client: applications, the TUN, routes for the remote networks into it)
#   G (gateway: where the harness opens its outgoing sockets) -- veth -- R
#   R (remote: services on 10.99.0.2 and fd99::2)
#
# The harness starts in C (the TUN lives there) and opens its outgoing
# sockets in G, so that its own connections are not routed into the TUN.
# Direct baselines run from G to R over the veth.
#
# Everything is named from NSB_PREFIX (short, unique per run) and removed by
# nsb_cleanup, which callers put in an EXIT trap.

NSB_PREFIX=${NSB_PREFIX:-ns$$}
NSB_C=${NSB_PREFIX}c
NSB_G=${NSB_PREFIX}g
NSB_R=${NSB_PREFIX}r
NSB_TUN=${NSB_PREFIX}t
NSB_REMOTE4=10.99.0.2
NSB_REMOTE6=fd99::2
NSB_PIDS=()
NSB_TMP=

nsb_c() { ip netns exec "$NSB_C" "$@"; }
nsb_g() { ip netns exec "$NSB_G" "$@"; }
nsb_r() { ip netns exec "$NSB_R" "$@"; }

# Starts a background command; its pid is remembered for cleanup.
nsb_bg() {
    "$@" &
    NSB_PIDS+=($!)
}

nsb_setup() {
    NSB_TMP=$(mktemp -d)
    local ns
    for ns in "$NSB_C" "$NSB_G" "$NSB_R"; do
        ip netns add "$ns"
        mkdir -p "/etc/netns/$ns"
        # Nothing in the bed may query the machine's resolver.
        echo "nameserver 127.0.0.1" >"/etc/netns/$ns/resolv.conf"
        ip -n "$ns" link set lo up
    done
    ip link add "${NSB_PREFIX}g" netns "$NSB_G" type veth peer name "${NSB_PREFIX}r" netns "$NSB_R"
    ip -n "$NSB_G" addr add 10.98.0.1/24 dev "${NSB_PREFIX}g"
    ip -n "$NSB_G" addr add fd98::1/64 dev "${NSB_PREFIX}g" nodad
    ip -n "$NSB_R" addr add 10.98.0.2/24 dev "${NSB_PREFIX}r"
    ip -n "$NSB_R" addr add fd98::2/64 dev "${NSB_PREFIX}r" nodad
    ip -n "$NSB_R" addr add "$NSB_REMOTE4/32" dev lo
    ip -n "$NSB_R" addr add "$NSB_REMOTE6/128" dev lo
    ip -n "$NSB_G" link set "${NSB_PREFIX}g" up
    ip -n "$NSB_R" link set "${NSB_PREFIX}r" up
    ip -n "$NSB_G" route add 10.99.0.0/24 via 10.98.0.2
    ip -n "$NSB_G" -6 route add fd99::/64 via fd98::2
    nsb_c sysctl -qw net.ipv4.tcp_tw_reuse=1
    nsb_g sysctl -qw net.ipv4.tcp_tw_reuse=1
}

# Starts the harness in C with its sockets in G and routes the remote
# networks into the TUN. Extra arguments go to the harness.
nsb_start_harness() {
    local mtu=${NSB_MTU:-1500}
    nsb_bg ip netns exec "$NSB_C" "$CORVANE_BUILD_DIR/netstack_harness" --tun "$NSB_TUN" --addr 10.7.0.1/24 \
        --mtu "$mtu" --egress-netns "$NSB_G" "$@" >"$NSB_TMP/harness.out" 2>"$NSB_TMP/harness.err"
    NSB_HARNESS_PID=${NSB_PIDS[-1]}
    local i
    for i in $(seq 100); do
        grep -q READY "$NSB_TMP/harness.out" 2>/dev/null && break
        kill -0 "$NSB_HARNESS_PID" 2>/dev/null || { cat "$NSB_TMP/harness.err" >&2; return 1; }
        sleep 0.05
    done
    grep -q READY "$NSB_TMP/harness.out" || return 1
    ip -n "$NSB_C" addr add fd07::1/64 dev "$NSB_TUN" nodad
    ip -n "$NSB_C" route add 10.99.0.0/24 dev "$NSB_TUN"
    ip -n "$NSB_C" -6 route add fd99::/64 dev "$NSB_TUN"
}

nsb_stop_harness() {
    kill "$NSB_HARNESS_PID" 2>/dev/null
    wait "$NSB_HARNESS_PID" 2>/dev/null
}

# nginx in R serving $NSB_TMP/www on port 80 (IPv4 and IPv6).
nsb_start_nginx() {
    mkdir -p "$NSB_TMP/www" "$NSB_TMP/nginx"
    cat >"$NSB_TMP/nginx/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 2;
pid $NSB_TMP/nginx/nginx.pid;
error_log $NSB_TMP/nginx/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $NSB_TMP/nginx/body;
    proxy_temp_path $NSB_TMP/nginx/proxy;
    fastcgi_temp_path $NSB_TMP/nginx/fastcgi;
    uwsgi_temp_path $NSB_TMP/nginx/uwsgi;
    scgi_temp_path $NSB_TMP/nginx/scgi;
    sendfile on;
    keepalive_timeout 0;
    client_max_body_size 0;
    server {
        listen $NSB_REMOTE4:80;
        listen [$NSB_REMOTE6]:80;
        root $NSB_TMP/www;
    }
}
CONF
    nsb_bg ip netns exec "$NSB_R" nginx -c "$NSB_TMP/nginx/nginx.conf" -g "error_log $NSB_TMP/nginx/error.log warn;"
    nsb_wait_port "$NSB_R" 80
}

# dnsmasq in R answering test.corvane with 10.99.0.7 / fd99::7.
nsb_start_dnsmasq() {
    cat >"$NSB_TMP/dnsmasq.conf" <<CONF
no-resolv
no-hosts
edns-packet-max=4096
bind-interfaces
listen-address=$NSB_REMOTE4
listen-address=$NSB_REMOTE6
port=53
address=/test.corvane/10.99.0.7
address=/test.corvane/fd99::7
txt-record=big.corvane,"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
txt-record=big.corvane,"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllll"
txt-record=big.corvane,"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"
txt-record=big.corvane,"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd","nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
txt-record=big.corvane,"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","oooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooo"
txt-record=big.corvane,"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
pid-file=$NSB_TMP/dnsmasq.pid
CONF
    nsb_bg ip netns exec "$NSB_R" dnsmasq --keep-in-foreground --conf-file="$NSB_TMP/dnsmasq.conf" --user=root
    local i
    for i in $(seq 100); do
        nsb_r ss -lun | grep -q ":53 " && return 0
        sleep 0.05
    done
    return 1
}

nsb_wait_port() {
    local ns=$1 port=$2 i
    for i in $(seq 100); do
        ip netns exec "$ns" ss -ltn | grep -q ":$port " && return 0
        sleep 0.05
    done
    echo "nothing listens on port $port in $ns" >&2
    return 1
}

nsb_cleanup() {
    local pid
    for pid in "${NSB_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${NSB_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    local ns
    for ns in "$NSB_C" "$NSB_G" "$NSB_R"; do
        ip netns del "$ns" 2>/dev/null
        rm -rf "/etc/netns/$ns"
    done
    [ -n "$NSB_TMP" ] && rm -rf "$NSB_TMP"
}
