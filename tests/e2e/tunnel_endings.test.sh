#!/usr/bin/env bash
# How tunnelled connections end and how new ones are admitted:
#   - a closed remote port is "connection refused" to the client program;
#   - a download in flight ends with RST ("connection reset" to the
#     program), never as a complete-looking FIN, when the helper dies, when the
#     master dies, and when `up` is stopped (also with a proxy of the
#     user's own);
#   - 300 connections to a host that drops SYNs do not hold back an
#     ordinary request (with 1 and 4 SSH connections), and a burst of 600
#     new connections is served whole;
#   - with 4 SSH connections, killing one master (a further one, then the
#     first, which also carries UDP) resets only its own connections, the
#     others go on, new ones and DNS work while it is rebuilt.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
URL="http://$BED_SERVICE_ADDR:8080"
# The remote's own address stands for a host that drops every SYN to port 80.
DROPPER=$BED_REMOTE_ADDR
bed_remote nft -f - <<NFT || bed_fail "nft drop"
table inet dropper {
    chain in {
        type filter hook input priority 0;
        ip daddr $DROPPER tcp dport 80 drop
    }
}
NFT
bed_client sysctl -q -w net.ipv4.tcp_tw_reuse=1
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# A download in flight, read slowly through a small receive buffer (so that
# what the kernel holds for it does not hide the end for long); `$2...` is
# the fault. It must end with RST ("reset"), not with the end of stream of a
# complete-looking download ("eof") nor hang ("stalled").
cat >"$BED_TMP/reader.py" <<'PY'
import os, socket, sys, time
host, flag, idle = sys.argv[1], sys.argv[2], sys.argv[3] == "idle"
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.settimeout(20)
s.connect((host, 8080))
if not idle:
    s.sendall(b"GET /big HTTP/1.0\r\n\r\n")
t0 = None
try:
    while True:
        if t0 is None and os.path.exists(flag):
            t0 = time.monotonic()
        if not s.recv(16384):
            print("eof")
            break
        time.sleep(0.01)
except ConnectionResetError:
    print("reset")
except socket.timeout:
    print("stalled")
if t0 is not None:
    print(f"{(time.monotonic() - t0) * 1000:.0f} ms after the fault")
PY
# Beside it, an idle connection (the server waits for a request that never
# comes): its end from the dying ssh comes at once, and must not pass as FIN.
expect_reset() {  # WHAT COMMAND...
    local what=$1 out mode
    shift
    rm -f "$BED_TMP/fault"
    bed_client python3 "$BED_TMP/reader.py" "$BED_SERVICE_ADDR" "$BED_TMP/fault" busy >"$BED_TMP/busy.out" 2>&1 &
    local busy=$!
    bed_client python3 "$BED_TMP/reader.py" "$BED_SERVICE_ADDR" "$BED_TMP/fault" idle >"$BED_TMP/idle.out" 2>&1 &
    local idle=$!
    sleep 1.5
    kill -0 "$busy" 2>/dev/null || bed_fail "$what: the download ended before the fault"
    touch "$BED_TMP/fault"
    "$@"
    wait "$busy" "$idle"
    for mode in busy idle; do
        out=$(cat "$BED_TMP/$mode.out" | tr '\n' ' ')
        echo "$what ($mode): $out" >&2
        [ "${out%% *}" = reset ] || { tun_dump; bed_fail "$what ($mode): no RST: $out"; }
    done
}
wait_log() {  # COUNT TEXT LIMIT_S
    local i
    for i in $(seq 1 $(($3 * 10))); do
        [ "$(grep -c -- "$2" "$UP_ERR")" -ge "$1" ] && return 0
        sleep 0.1
    done
    tun_dump
    bed_fail "no \"$2\" (x$1) within $3 s"
}
kill_helper() {
    local pid
    pid=$(pgrep -u "$BED_SSH_USER" -f "helper socks" | head -n1)
    [ -n "$pid" ] || bed_fail "no helper found"
    bed_server kill -KILL "$pid"
}
# A burst of $2 connections to the SYN-dropping host, then (0.5 s later)
# one ordinary request: prints its time, or fails when it is not answered
# within 5 s.
gated_request() {  # LABEL COUNT
    bed_client python3 - "$DROPPER" "$2" >"$BED_TMP/flood.out" 2>&1 <<'PY' &
import socket, sys, time
host, n = sys.argv[1], int(sys.argv[2])
socks = []
for _ in range(n):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex((host, 80))
    socks.append(s)
time.sleep(12)
PY
    local flood=$!
    sleep 0.5
    local t
    t=$(bed_client curl -sS -o /dev/null --max-time 5 -w '%{time_total}' "$URL/small") ||
        { kill "$flood"; tun_dump; bed_fail "$1: the request behind $2 stalled connections was not served in 5 s"; }
    # What the stalled ones hold on the server: at most one destination's
    # share of the opening gates (32) of connects in progress, not all of
    # them (with thousands, the server's file limits would be reached).
    # (Sampled a few times, up to 3 s: on a loaded machine the flood may
    # still be reaching the server when the request is already answered.)
    local held=0 now i
    for i in $(seq 1 30); do
        now=$(bed_server ss -Htn state syn-sent dst "$DROPPER" | wc -l)
        [ "$now" -gt "$held" ] && held=$now
        [ "$held" -ge 1 ] && [ "$i" -ge 5 ] && break
        sleep 0.1
    done
    kill "$flood" 2>/dev/null
    wait "$flood" 2>/dev/null
    echo "$1: request behind $2 SYN-dropped connections: ${t}s; connects held on the server: $held" >&2
    [ "$held" -ge 1 ] && [ "$held" -le 32 ] || { tun_dump; bed_fail "$1: $held connects to the dropping host at once"; }
}

tun_up CORVANE_RECONNECT=on CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }

# Refused: the program's connect() fails with ECONNREFUSED.
bed_client python3 - "$BED_SERVICE_ADDR" <<'PY' || { tun_dump; bed_fail "a closed port did not read as refused"; }
import socket, sys
s = socket.socket()
s.settimeout(15)
try:
    s.connect((sys.argv[1], 81))
except ConnectionRefusedError:
    sys.exit(0)
print("connect to a closed port: no ECONNREFUSED", file=sys.stderr)
sys.exit(1)
PY
[ "$(tun_curl "$URL/small")" = "small file" ] || bed_fail "ordinary request"

# The destination's own close goes on to the program at once: the helper's
# end notice tells it from the end a dying ssh makes, which is otherwise
# held for 100 ms until the carrier is seen to live on. The time between a
# response's last byte and its end of stream, for 10 requests (HTTP/1.0:
# the server closes).
gaps=$(bed_client python3 - "$BED_SERVICE_ADDR" <<'PY'
import socket, sys, time
gaps = []
for _ in range(10):
    s = socket.create_connection((sys.argv[1], 8080), timeout=10)
    s.sendall(b"GET /small HTTP/1.0\r\n\r\n")
    last = time.monotonic()
    while s.recv(65536):
        last = time.monotonic()
    gaps.append((time.monotonic() - last) * 1000)
    s.close()
print(" ".join(f"{g:.1f}" for g in sorted(gaps)))
PY
) || bed_fail "requests for the end gaps"
echo "last byte to end of stream, ms (sorted): $gaps" >&2
median=$(echo "$gaps" | awk '{ print int($6) }')
[ "$median" -lt 50 ] || { tun_dump; bed_fail "a destination's close was held: $gaps ms"; }

base=$(bed_client curl -sS -o /dev/null --max-time 5 -w '%{time_total}' "$URL/small")
echo "baseline request: ${base}s" >&2
gated_request "1 SSH connection" 300

# A burst of 600 new connections at once, more than ssh's listen backlog
# for the forward: every one is served (the opening gates hold back what
# ssh would not take).
bed_client python3 - "$BED_SERVICE_ADDR" >"$BED_TMP/burst.out" 2>&1 <<'PY'
import asyncio, resource, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
host = sys.argv[1]
async def one():
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection(host, 8080), 30)
        w.write(b"GET /small HTTP/1.0\r\n\r\n")
        data = await asyncio.wait_for(r.read(), 30)
        w.close()
        return b"small file" in data
    except Exception:
        return False
async def main():
    t = time.monotonic()
    ok = sum(await asyncio.gather(*(one() for _ in range(600))))
    print(f"served={ok} of 600 in {time.monotonic() - t:.1f} s")
asyncio.run(main())
PY
echo "burst: $(cat "$BED_TMP/burst.out")" >&2
grep -q "^served=600 " "$BED_TMP/burst.out" || { tun_dump; bed_fail "burst: $(cat "$BED_TMP/burst.out")"; }

expect_reset "helper killed" kill_helper
wait_log 1 "tunnel is up again" 20
expect_reset "master killed" tun_kill_master
wait_log 2 "tunnel is up again" 20
expect_reset "up stopped" kill -TERM "$UP_PID"
tun_wait 30
# Through a proxy of the user's own there is no ssh process whose end tells
# of the loss: stopping `up` resets what it carries all the same.
bed_spawn "$BED_NS_SERVER" "$BED_TMP/microsocks.log" microsocks -i "$BED_SERVER_ADDR" -p 1080
bed__wait_port "$BED_NS_SERVER" "$BED_SERVER_ADDR" 1080
tun_up CORVANE_SOCKS="$BED_SERVER_ADDR:1080" CORVANE_UDP=false CORVANE_DNS_MODE=off -- ||
    { tun_dump; bed_fail "tunnel (external proxy) did not come up"; }
expect_reset "up stopped (external proxy)" kill -TERM "$UP_PID"
tun_wait 30

# Four SSH connections: one lost alone.
tun_up CORVANE_RECONNECT=on CORVANE_IPV6=off CORVANE_SSH_CONNECTIONS=4 -- ||
    { tun_dump; bed_fail "tunnel (4 connections) did not come up"; }
gated_request "4 SSH connections" 300
# 40 downloads held open (read slowly, 10 on each master); then one master
# is killed (MASTER: an ERE for its control directory's name); each
# connection is then read on. The other three carry their 30 on, new
# connections work while the lost one is rebuilt, and it comes back alone.
cat >"$BED_TMP/held.py" <<'PY'
import os, socket, sys, time
host, flag = sys.argv[1], sys.argv[2]
socks = []
for _ in range(40):
    s = socket.create_connection((host, 8080), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.sendall(b"GET /big HTTP/1.0\r\n\r\n")
    s.recv(4096)
    socks.append(s)
open(flag, "w").close()
while not os.path.exists(flag + ".go"):
    time.sleep(0.05)
time.sleep(2)
reset = alive = other = 0
for s in socks:
    try:
        s.settimeout(5)
        got = 0
        while got < 300000:
            d = s.recv(65536)
            if not d:
                break
            got += len(d)
        if got >= 300000: alive += 1
        else: other += 1
    except ConnectionResetError:
        reset += 1
    except Exception:
        other += 1
print(f"reset={reset} alive={alive} other={other}")
PY
one_master_lost() {  # LABEL MASTER UP_AGAIN_COUNT
    rm -f "$BED_TMP/held" "$BED_TMP/held.go"
    bed_client python3 "$BED_TMP/held.py" "$BED_SERVICE_ADDR" "$BED_TMP/held" >"$BED_TMP/held.out" 2>&1 &
    local held=$! victim result i
    for i in $(seq 1 100); do [ -e "$BED_TMP/held" ] && break; sleep 0.1; done
    [ -e "$BED_TMP/held" ] || { cat "$BED_TMP/held.out" >&2; bed_fail "$1: 40 connections not opened"; }
    [ "$(pgrep -u "$BED_LOCAL_USER" -f -- "-M -S" | wc -l)" -ge 4 ] ||
        bed_fail "fewer than 4 masters: $(pgrep -a -u "$BED_LOCAL_USER" -f -- "-M -S")"
    # By its control socket: pids are no order once they wrap.
    victim=$(pgrep -u "$BED_LOCAL_USER" -f -- "-M -S [^ ]*/$2/control")
    [ -n "$victim" ] && [ "$(echo "$victim" | wc -l)" -eq 1 ] ||
        bed_fail "$1: no single master among: $(pgrep -a -u "$BED_LOCAL_USER" -f -- "-M -S")"
    bed_client kill -KILL "$victim"
    touch "$BED_TMP/held.go"
    # New connections work while the lost one is rebuilt.
    [ "$(TUN_CURL_TIME=5 tun_curl "$URL/small")" = "small file" ] ||
        { tun_dump; bed_fail "$1: new connection after the master was lost"; }
    # So does UDP (DNS): the gateway streams are running again.
    local dns=""
    for i in $(seq 1 8); do
        bed_client dig +short +time=1 +tries=1 svc.bed.test @1.1.1.1 | grep -qx "$BED_SERVICE_ADDR" &&
            { dns=$i; break; }
    done
    [ -n "$dns" ] || { tun_dump; bed_fail "$1: no DNS through the tunnel after the master was lost"; }
    bed_log "$1: DNS answered at try $dns"
    wait "$held"
    result=$(cat "$BED_TMP/held.out")
    echo "$1 killed, 40 connections: $result" >&2
    [ "$result" = "reset=10 alive=30 other=0" ] || { tun_dump; bed_fail "$1: $result"; }
    wait_log "$3" "SSH connection [0-9] is up again" 20
    grep -q "tunnel lost" "$UP_ERR" && { tun_dump; bed_fail "$1: the loss of one connection ended the tunnel"; }
    [ "$(tun_curl "$URL/small")" = "small file" ] || bed_fail "$1: request after the rebuild"
}
one_master_lost "the third of 4 masters" "[0-9]+\\.2" 1
bed_expect_contains "$UP_ERR" "SSH connection 3 of 4 lost: master exited: signal: 9 (SIGKILL); rebuilding it"
tun_stop
tun_expect_rc 0
# The first also carries the UDP gateway streams: they are restarted on a
# connection that is up. (A fresh tunnel, so that the 40 are spread evenly
# again.)
tun_up CORVANE_RECONNECT=on CORVANE_IPV6=off CORVANE_SSH_CONNECTIONS=4 -- ||
    { tun_dump; bed_fail "tunnel (4 connections, again) did not come up"; }
one_master_lost "the first of 4 masters" "[0-9]+" 1
bed_expect_contains "$UP_ERR" "SSH connection 1 of 4 lost: master exited: signal: 9 (SIGKILL); rebuilding it"
bed_expect_contains "$UP_ERR" "SSH connection 1 is up again"
tun_stop
tun_expect_rc 0
