# The network-namespace test bed, sourced by tests/e2e/*.test.sh.
#
#   client ──veth── router ──veth── server ──veth── remote
#
# Routed, like the world: the SSH server is not on the client's own link, so
# in full mode only the bypass route keeps the ssh connection out of the TUN.
#
# client  10.77.1.1/24, default route to the router. corvane runs here as
#         root; its ssh children run as a throwaway local account
#         ($BED_LOCAL_USER) named through SUDO_UID/SUDO_GID/SUDO_USER. That
#         account owns the client key and ~/.ssh/known_hosts.
# router  10.77.1.254/24 towards the client, 10.77.4.1/24 towards the
#         server; forwards between the two and knows no other network, so the
#         remote addresses are unreachable from the client except through the
#         tunnel.
# server  10.77.4.2/24 (sshd listens here) and 10.77.2.1/24 towards remote;
#         IP forwarding off; routes to the remote addresses and, via the
#         router, to the client's network. Two accounts with key-only logins:
#         $BED_SSH_USER (POSIX /bin/sh) and $BED_SSH_USER_BB (busybox sh).
# remote  10.77.2.2/24 plus 1.1.1.1/32 and $BED_SERVICE_ADDR/32 on its veth
#         end, reachable only from the server; nginx answers on port 80 of both.
#
# Every name (namespaces, accounts) carries this shell's pid, so beds of
# parallel tests never meet. bed_setup installs a trap on EXIT that removes
# everything, also after failures and when the test is ended by a signal
# (ctest's timeout sends SIGTERM); a test that needs its own EXIT work calls
# bed_teardown from it. Every wait on a corvane process is bounded and fails
# with its log.
#
# Usage:
#   source "$CORVANE_SOURCE_DIR/tests/e2e/lib/bed.sh"
#   bed_setup
#   bed_corvane ssh-check          # stdout/stderr in $BED_OUT / $BED_ERR, status in $BED_RC
#   bed_server_as "$BED_SSH_USER" 'ls -l ~/.local/share/corvane'

set -u

BED_ID="cv$$"
BED_NS_CLIENT="${BED_ID}c"
BED_NS_ROUTER="${BED_ID}g"
BED_NS_SERVER="${BED_ID}s"
BED_NS_REMOTE="${BED_ID}r"
BED_CLIENT_ADDR=10.77.1.1
BED_ROUTER_ADDR=10.77.1.254
BED_ROUTER_INNER=10.77.4.1
BED_SERVER_ADDR=10.77.4.2
BED_SERVER_INNER=10.77.2.1
BED_REMOTE_ADDR=10.77.2.2
BED_SERVICE_ADDR=10.77.3.10
BED_CLIENT_DEV="${BED_ID}-c"  # the client's uplink, its veth end towards the router
BED_SSH_USER="${BED_ID}s"
BED_SSH_USER_BB="${BED_ID}b"
BED_LOCAL_USER="${BED_ID}l"
BED_TMP=""
BED_HTTP_PID=0  # nginx in remote, on 1.1.1.1:80 and $BED_SERVICE_ADDR:80
BED_PIDS=()
BED_USERS=()
BED_NAMESPACES=()

bed_log() { echo "bed: $*" >&2; }
bed_fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs a command inside a namespace.
bed_in() {
    local ns=$1
    shift
    ip netns exec "$ns" "$@"
}
bed_client() { bed_in "$BED_NS_CLIENT" "$@"; }
bed_router() { bed_in "$BED_NS_ROUTER" "$@"; }
bed_server() { bed_in "$BED_NS_SERVER" "$@"; }
bed_remote() { bed_in "$BED_NS_REMOTE" "$@"; }

# useradd and userdel lock /etc/passwd; parallel beds may have to wait.
bed__retry() {
    local i
    for i in $(seq 1 50); do
        "$@" 2>"$BED_TMP/.retry.err" && return 0
        grep -qi 'lock' "$BED_TMP/.retry.err" || {
            cat "$BED_TMP/.retry.err" >&2
            return 1
        }
        sleep 0.2
    done
    cat "$BED_TMP/.retry.err" >&2
    return 1
}

# bed_add_user NAME SHELL: an account with its home under the bed's temporary
# directory, removed on teardown. The password field "*" lets key logins in
# with UsePAM no ("!" would lock the account even for keys).
bed_add_user() {
    local name=$1 shell=$2
    bed__retry useradd -M -d "$BED_TMP/home/$name" -s "$shell" -U "$name" || bed_fail "useradd $name"
    BED_USERS+=("$name")
    bed__retry usermod -p '*' "$name" || bed_fail "usermod $name"
    install -d -m 0755 -o "$name" -g "$name" "$BED_TMP/home/$name"
    install -d -m 0700 -o "$name" -g "$name" "$BED_TMP/home/$name/.ssh"
}

bed_home() { echo "$BED_TMP/home/$1"; }

# bed_add_ssh_user NAME SHELL: a further server account that accepts the
# bed's client key.
bed_add_ssh_user() {
    bed_add_user "$1" "$2"
    install -m 0600 -o "$1" -g "$1" "$BED_TMP/client_key.pub" "$(bed_home "$1")/.ssh/authorized_keys"
}

# bed_add_ssh_user_stub NAME PROGRAM BODY: a further server account (POSIX
# sh) whose ssh sessions find PROGRAM first in its own ~/bin, a stand-in
# shell script that runs BODY.
bed_add_ssh_user_stub() {
    local name=$1 program=$2 body=$3 h
    bed_add_ssh_user "$name" /bin/sh
    h=$(bed_home "$name")
    install -d -o "$name" "$h/bin"
    printf '#!/bin/sh\n%s\n' "$body" >"$h/bin/$program"
    chmod 0755 "$h/bin/$program"
    echo "PATH=$h/bin:/usr/bin:/bin" >"$h/.ssh/environment"
    chown "$name" "$h/.ssh/environment"
}

# Starts a background process in a namespace and records its pid (ip netns
# exec replaces itself with the program, so $! is the program's own pid).
bed_spawn() {
    local ns=$1 log=$2
    shift 2
    ip netns exec "$ns" "$@" >>"$log" 2>&1 </dev/null &
    BED_PIDS+=("$!")
}

bed__wait_port() {
    local ns=$1 addr=$2 port=$3 i
    for i in $(seq 1 100); do
        ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/$addr/$port" 2>/dev/null && return 0
        sleep 0.1
    done
    bed_fail "nothing listens on $addr:$port in $ns"
}

bed__netns() {
    ip netns add "$1" || bed_fail "ip netns add $1"
    BED_NAMESPACES+=("$1")
    # ip netns exec bind-mounts this file over /etc/resolv.conf: nothing in
    # the bed reaches the machine's own resolver.
    mkdir -p "/etc/netns/$1"
    echo "nameserver 1.1.1.1" >"/etc/netns/$1/resolv.conf"
    ip -n "$1" link set lo up
}

bed_setup() {
    BED_TMP=$(mktemp -d "/tmp/corvane-bed.$$.XXXXXX")
    # Accounts traverse it to reach their homes and the busybox shell link.
    chmod 0755 "$BED_TMP"
    mkdir -p "$BED_TMP/home" "$BED_TMP/bin" "$BED_TMP/work" "$BED_TMP/state"
    trap bed_teardown EXIT
    # A signal ends the test through exit, so that the EXIT trap runs.
    trap 'bed_log "ended by a signal"; exit 143' TERM INT HUP

    bed__netns "$BED_NS_CLIENT"
    bed__netns "$BED_NS_ROUTER"
    bed__netns "$BED_NS_SERVER"
    bed__netns "$BED_NS_REMOTE"
    ip link add "$BED_CLIENT_DEV" netns "$BED_NS_CLIENT" type veth peer name "${BED_ID}-gc" netns "$BED_NS_ROUTER" ||
        bed_fail "veth client-router"
    ip link add "${BED_ID}-gs" netns "$BED_NS_ROUTER" type veth peer name "${BED_ID}-s" netns "$BED_NS_SERVER" ||
        bed_fail "veth router-server"
    ip link add "${BED_ID}-i" netns "$BED_NS_SERVER" type veth peer name "${BED_ID}-r" netns "$BED_NS_REMOTE" ||
        bed_fail "veth server-remote"
    ip -n "$BED_NS_CLIENT" addr add "$BED_CLIENT_ADDR/24" dev "$BED_CLIENT_DEV"
    ip -n "$BED_NS_ROUTER" addr add "$BED_ROUTER_ADDR/24" dev "${BED_ID}-gc"
    ip -n "$BED_NS_ROUTER" addr add "$BED_ROUTER_INNER/24" dev "${BED_ID}-gs"
    ip -n "$BED_NS_SERVER" addr add "$BED_SERVER_ADDR/24" dev "${BED_ID}-s"
    ip -n "$BED_NS_SERVER" addr add "$BED_SERVER_INNER/24" dev "${BED_ID}-i"
    ip -n "$BED_NS_REMOTE" addr add "$BED_REMOTE_ADDR/24" dev "${BED_ID}-r"
    ip -n "$BED_NS_REMOTE" addr add 1.1.1.1/32 dev "${BED_ID}-r"
    ip -n "$BED_NS_REMOTE" addr add "$BED_SERVICE_ADDR/32" dev "${BED_ID}-r"
    local l
    for l in "$BED_NS_CLIENT $BED_CLIENT_DEV" "$BED_NS_ROUTER ${BED_ID}-gc" "$BED_NS_ROUTER ${BED_ID}-gs" \
        "$BED_NS_SERVER ${BED_ID}-s" "$BED_NS_SERVER ${BED_ID}-i" "$BED_NS_REMOTE ${BED_ID}-r"; do
        set -- $l
        ip -n "$1" link set "$2" up
    done
    ip -n "$BED_NS_CLIENT" route add default via "$BED_ROUTER_ADDR"
    ip netns exec "$BED_NS_ROUTER" sysctl -q -w net.ipv4.ip_forward=1
    ip -n "$BED_NS_SERVER" route add "${BED_CLIENT_ADDR%.*}.0/24" via "$BED_ROUTER_INNER"
    ip -n "$BED_NS_SERVER" route add 1.1.1.1/32 via "$BED_REMOTE_ADDR"
    ip -n "$BED_NS_SERVER" route add "$BED_SERVICE_ADDR/32" via "$BED_REMOTE_ADDR"
    ip -n "$BED_NS_REMOTE" route add default via "$BED_SERVER_INNER"
    ip netns exec "$BED_NS_SERVER" sysctl -q -w net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0
    bed__start_remote_http
    bed__start_sshd
    bed__make_local_user
    # Like most distributions: unprivileged ICMP (ping) sockets for the
    # server account, which the helper uses for ping through the tunnel.
    ip netns exec "$BED_NS_SERVER" sysctl -q -w \
        net.ipv4.ping_group_range="$(id -g "$BED_SSH_USER") $(id -g "$BED_SSH_USER")"
}

# Starts an nginx in `remote` with its files under $BED_TMP/NAME, serving
# the given server blocks; its pid is recorded (and is $! afterwards).
#   bed_remote_nginx www 2 "server { listen 10.77.3.10:8080; root ...; }"
bed_remote_nginx() {
    local name=$1 workers=$2 servers=$3
    local d="$BED_TMP/$name"
    mkdir -p "$d/tmp"
    cat >"$d/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes $workers;
pid $d/nginx.pid;
error_log $d/error.log;
# Room for the benchmarks' bursts of 10,000 connections at once, so that
# the service is not what fails them.
worker_rlimit_nofile 65536;
events { worker_connections 16384; }
http {
    access_log off;
    sendfile on;
    client_max_body_size 200m;
    client_body_temp_path $d/tmp;
    proxy_temp_path $d/tmp;
    fastcgi_temp_path $d/tmp;
    uwsgi_temp_path $d/tmp;
    scgi_temp_path $d/tmp;
    $servers
}
EOF
    bed_spawn "$BED_NS_REMOTE" "$d/stderr.log" /usr/sbin/nginx -e "$d/error.log" -p "$d" -c "$d/nginx.conf"
}

bed__start_remote_http() {
    bed_remote_nginx nginx 1 "server {
        listen 1.1.1.1:80;
        listen $BED_SERVICE_ADDR:80;
        location / { return 200 \"corvane bed\\n\"; }
    }"
    BED_HTTP_PID=$!
    bed__wait_port "$BED_NS_REMOTE" 1.1.1.1 80
}

bed__start_sshd() {
    local d="$BED_TMP/sshd"
    mkdir -p "$d" /run/sshd
    chmod 0755 /run/sshd
    ssh-keygen -q -t ed25519 -N '' -C bed-host -f "$d/host_ed25519" || bed_fail "host key"
    chmod 0600 "$d/host_ed25519"

    # The client key, generated here, authorised for both server accounts.
    ssh-keygen -q -t ed25519 -N '' -C bed-client -f "$BED_TMP/client_key" || bed_fail "client key"

    # busybox as a login shell: invoked through a link named sh so that it
    # behaves as its shell applet.
    mkdir -p "$BED_TMP/bin/busybox"
    ln -s /bin/busybox "$BED_TMP/bin/busybox/sh"
    bed_add_ssh_user "$BED_SSH_USER" /bin/sh
    bed_add_ssh_user "$BED_SSH_USER_BB" "$BED_TMP/bin/busybox/sh"

    cat >"$d/sshd_config" <<EOF
ListenAddress $BED_SERVER_ADDR:22
HostKey $d/host_ed25519
PidFile $d/sshd.pid
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
StrictModes yes
PermitUserEnvironment yes
AllowUsers ${BED_ID}*
PrintMotd no
MaxSessions 50
LogLevel VERBOSE
EOF
    /usr/sbin/sshd -t -f "$d/sshd_config" || bed_fail "sshd config"
    bed_spawn "$BED_NS_SERVER" "$d/sshd.log" /usr/sbin/sshd -D -e -f "$d/sshd_config"
    # Through the router: the path from the client is routed.
    bed__wait_port "$BED_NS_CLIENT" "$BED_SERVER_ADDR" 22
}

bed__make_local_user() {
    bed_add_user "$BED_LOCAL_USER" /bin/sh
    local h
    h=$(bed_home "$BED_LOCAL_USER")
    install -m 0600 -o "$BED_LOCAL_USER" -g "$BED_LOCAL_USER" "$BED_TMP/client_key" "$h/.ssh/id_ed25519"
    install -m 0644 -o "$BED_LOCAL_USER" -g "$BED_LOCAL_USER" "$BED_TMP/client_key.pub" "$h/.ssh/id_ed25519.pub"
    echo "$BED_SERVER_ADDR $(cut -d' ' -f1,2 "$BED_TMP/sshd/host_ed25519.pub")" >"$h/.ssh/known_hosts"
    chown "$BED_LOCAL_USER:$BED_LOCAL_USER" "$h/.ssh/known_hosts"
}

# Replaces the calling (sub)shell with corvane in the client namespace, run
# from $BED_TMP/work as root acting for $BED_LOCAL_USER with a clean
# environment: the bed's defaults, then the NAME=VALUE words given before
# "--" (later words win), then corvane with the arguments after "--".
#   (bed__exec_corvane CORVANE_LOG=debug -- ssh-check) >out 2>err
bed__exec_corvane() {
    local -a vars=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do
        vars+=("$1")
        shift
    done
    [ "${1:-}" = "--" ] && shift
    cd "$BED_TMP/work" &&
        exec ip netns exec "$BED_NS_CLIENT" env -i \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME="$BED_TMP/work" NO_COLOR=1 \
            SUDO_UID="$(id -u "$BED_LOCAL_USER")" SUDO_GID="$(id -g "$BED_LOCAL_USER")" \
            SUDO_USER="$BED_LOCAL_USER" \
            CORVANE_HOST="$BED_SSH_USER@$BED_SERVER_ADDR" \
            CORVANE_SSH_ARGS="-o BatchMode=yes -o ConnectTimeout=10" \
            CORVANE_STATE_DIR="$BED_TMP/state" CORVANE_RESOLV_CONF="$BED_TMP/resolv.conf" \
            "${vars[@]}" "$CORVANE_BIN" "$@"
}

# Runs corvane in the client namespace as root acting for $BED_LOCAL_USER,
# with a clean environment: the CORVANE_ settings given as NAME=VALUE words
# before the command, then the command's own arguments.
#   bed_corvane CORVANE_LOG=debug -- ssh-check
# Defaults: CORVANE_HOST=$BED_SSH_USER@$BED_SERVER_ADDR, BatchMode, state
# and resolver file inside the bed. Output: $BED_OUT, $BED_ERR, status $BED_RC.
# The run is bounded by BED_CORVANE_LIMIT seconds (120 unless set): past it,
# corvane is stopped and the test fails with its standard error.
BED_OUT=""
BED_ERR=""
BED_RC=0
BED_LAST_PID=0
BED__RUNNING=0  # the bed_corvane run not yet waited for
bed_corvane() {
    BED_OUT="$BED_TMP/out.$RANDOM"
    BED_ERR="$BED_TMP/err.$RANDOM"
    (bed__exec_corvane "$@") >"$BED_OUT" 2>"$BED_ERR" &
    BED_LAST_PID=$!
    BED__RUNNING=$BED_LAST_PID
    bed_wait_pid "$BED_LAST_PID" "${BED_CORVANE_LIMIT:-120}" "$BED_ERR" "corvane $*"
    BED__RUNNING=0
    BED_RC=$BED_WAIT_RC
}

# Waits for PID (a child of this shell) to end, at most SECONDS; its status
# in BED_WAIT_RC. Past the limit it gets SIGTERM, then SIGKILL, and the test
# fails showing LOG.
BED_WAIT_RC=0
bed_wait_pid() {  # PID SECONDS LOG WHAT
    local pid=$1 limit=$2 log=$3 what=$4 i
    for i in $(seq 1 $((limit * 10))); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null
        for i in $(seq 1 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        echo "--- $log:" >&2
        cat "$log" >&2
        bed_fail "$what did not end within ${limit}s"
    fi
    wait "$pid"
    BED_WAIT_RC=$?
}

# A second network for the client, as a laptop finds at another place: its
# own link to the router ($BED_CLIENT_DEV2, down and without an address until
# the client moves there), 10.77.5.0/24 with the router at .254; the server
# routes it back through the router.
BED_CLIENT_DEV2="${BED_ID}-d"
BED_CLIENT_ADDR2=10.77.5.1
BED_ROUTER_ADDR2=10.77.5.254
bed_second_network() {
    ip link add "$BED_CLIENT_DEV2" netns "$BED_NS_CLIENT" type veth peer name "${BED_ID}-gd" netns "$BED_NS_ROUTER" ||
        bed_fail "veth client-router (second network)"
    ip -n "$BED_NS_ROUTER" addr add "$BED_ROUTER_ADDR2/24" dev "${BED_ID}-gd"
    ip -n "$BED_NS_ROUTER" link set "${BED_ID}-gd" up
    ip -n "$BED_NS_SERVER" route add "${BED_CLIENT_ADDR2%.*}.0/24" via "$BED_ROUTER_INNER"
}

# The client moves to the other network: the old address and link go, the
# new link comes up with its address and default gateway. `bed_move_client 2`
# goes to the second network, `bed_move_client 1` back to the first.
bed_move_client() {
    local from_dev=$BED_CLIENT_DEV to_dev=$BED_CLIENT_DEV2 addr=$BED_CLIENT_ADDR2 gw=$BED_ROUTER_ADDR2
    if [ "$1" = 1 ]; then
        from_dev=$BED_CLIENT_DEV2 to_dev=$BED_CLIENT_DEV addr=$BED_CLIENT_ADDR gw=$BED_ROUTER_ADDR
    fi
    ip -n "$BED_NS_CLIENT" addr flush dev "$from_dev"
    ip -n "$BED_NS_CLIENT" link set "$from_dev" down
    ip -n "$BED_NS_CLIENT" addr add "$addr/24" dev "$to_dev"
    ip -n "$BED_NS_CLIENT" link set "$to_dev" up
    ip -n "$BED_NS_CLIENT" route replace default via "$gw"
}

# The client's uplink goes down and up again, and its default route is put
# back (a link going down takes its routes with it). With SECONDS, the link
# stays down that long.
bed_bounce_uplink() {  # [SECONDS]
    ip -n "$BED_NS_CLIENT" link set "$BED_CLIENT_DEV" down
    [ -n "${1:-}" ] && sleep "$1"
    ip -n "$BED_NS_CLIENT" link set "$BED_CLIENT_DEV" up
    ip -n "$BED_NS_CLIENT" route add default via "$BED_ROUTER_ADDR"
}

# Stops the bed's HTTP server (for tests that put something else there).
bed_stop_http() {
    kill "$BED_HTTP_PID" 2>/dev/null
    wait "$BED_HTTP_PID" 2>/dev/null
}

# Runs a shell command on the server as one of its accounts.
bed_server_as() {
    local user=$1
    shift
    ip netns exec "$BED_NS_SERVER" runuser -u "$user" -- /bin/sh -c "cd; $*"
}

# Processes of an account still running (none expected after a command).
# A zombie has ended already: once its parent is gone, reaping it is init's
# business (and this machine's init may take its time), so it does not count.
# Unless it still has threads ("Zl": a leader that ended before the rest of
# its threads, which still hold its memory and its executable).
bed_processes_of() { ps -o pid=,stat=,args= -u "$1" 2>/dev/null | awk '$2 !~ /^Z/ || $2 ~ /l/' || true; }

bed_expect_contains() {
    grep -qF -- "$2" "$1" || {
        echo "--- $1:" >&2
        cat "$1" >&2
        bed_fail "expected: $2"
    }
}
bed_expect_lacks() {
    if grep -qF -- "$2" "$1"; then
        echo "--- $1:" >&2
        cat "$1" >&2
        bed_fail "unexpected: $2"
    fi
}

# After a corvane command has ended: no ssh process of the invoking account
# is left and its control directory (either root of it) is gone.
bed_expect_clean() {
    local pid=$1 uid left
    uid=$(id -u "$BED_LOCAL_USER")
    left=$(bed_processes_of "$BED_LOCAL_USER")
    [ -z "$left" ] || bed_fail "processes left behind: $left"
    [ ! -e "/run/corvane/$pid" ] || bed_fail "control directory /run/corvane/$pid left behind"
    [ ! -e "/tmp/corvane-$uid/$pid" ] || bed_fail "control directory /tmp/corvane-$uid/$pid left behind"
}

# Waits (at most SECONDS) until ACCOUNT runs nothing; status 1 if it still
# does then.
bed_wait_processes_gone() {  # ACCOUNT SECONDS
    for _ in $(seq 1 $(($2 * 10))); do
        [ -z "$(bed_processes_of "$1")" ] && return 0
        sleep 0.1
    done
    [ -z "$(bed_processes_of "$1")" ]
}

# The server account runs nothing of ours once a run has ended: its
# sessions and helpers end after the master is gone (within 5 s).
bed_expect_server_clean() {  # ACCOUNT
    bed_wait_processes_gone "$1" 5 || bed_fail "processes of $1 left on the server: $(bed_processes_of "$1")"
}

bed_teardown() {
    local rc=$?
    trap - EXIT
    trap '' TERM INT HUP  # the teardown runs to its end
    local pid
    # A corvane run that the signal interrupted, then everything started.
    for pid in "$BED__RUNNING" "${BED_PIDS[@]}"; do
        [ "$pid" = 0 ] && continue
        kill "$pid" 2>/dev/null
    done
    for pid in "$BED__RUNNING" "${BED_PIDS[@]}"; do
        [ "$pid" = 0 ] && continue
        for _ in $(seq 1 30); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    # Sessions of the accounts (sshd children, ssh clients) end with them.
    local u
    for u in "${BED_USERS[@]}"; do
        for pid in $(pgrep -u "$u"); do kill -KILL "$pid" 2>/dev/null; done
    done
    local ns
    for ns in "${BED_NAMESPACES[@]}"; do
        ip netns del "$ns" 2>/dev/null
        rm -rf "/etc/netns/$ns"
    done
    # The fallback root of the control directories of the local account.
    [ -n "$BED_TMP" ] && id -u "$BED_LOCAL_USER" >/dev/null 2>&1 &&
        rmdir "/tmp/corvane-$(id -u "$BED_LOCAL_USER")" 2>/dev/null
    for u in "${BED_USERS[@]}"; do
        bed__retry userdel -r "$u" >/dev/null 2>&1 || bed__retry userdel "$u" || echo "bed: userdel $u failed" >&2
    done
    [ -n "$BED_TMP" ] && rm -rf "$BED_TMP"
    exit "$rc"
}
