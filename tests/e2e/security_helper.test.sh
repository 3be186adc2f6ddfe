#!/usr/bin/env bash
# The helper under load from others, and a tunnel that belongs to whoever
# started it, against the bed's real sshd with a tunnel up:
#   a. another server account floods the helper's port with silent
#      connections (the helper's descriptor limit lowered to 256 so that a
#      flood the old helper kept would starve it): the tunnel keeps serving,
#      the helper holds no more than 64 of them, none lives past 5 s
#   b. a client program with many tunnelled connections to a service that
#      never closes exits: the helper's descriptors are back within 10 s
#   c. one client's UDP spray to many destinations: at least half of the
#      server's ephemeral ports stay free, so its other users open sockets
#      and its own dig works
#   d. `down` by another local user is refused, naming the owner
# Sizes: small for the suite; by hand, e.g. SEC_SILENT=20000 SEC_HELD=5000
# SEC_SPRAY=55000 SEC_PORTS="32768 60999" for the figures of a real attack.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
silent=${SEC_SILENT:-600} held_n=${SEC_HELD:-200} spray=${SEC_SPRAY:-1000} ports=${SEC_PORTS:-40000 40399}
half=$(((${ports#* } - ${ports% *} + 1) / 2))
bed_setup
tun_services

F="${BED_ID}f"  # another account of the server
B="${BED_ID}o"  # another local user with sudo rights for corvane
bed_add_user "$F" /bin/sh
bed_add_user "$B" /bin/sh
# A small ephemeral range on the server: half of it is 200 ports.
bed_server sysctl -q -w net.ipv4.ip_local_port_range="$ports"
# The remote service of (b): accepts and never reads, answers or closes.
bed_spawn "$BED_NS_REMOTE" "$BED_TMP/hold.log" python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 9999)); s.listen(1024); held = []
while True: held.append(s.accept()[0])
' "$BED_SERVICE_ADDR"
bed__wait_port "$BED_NS_REMOTE" "$BED_SERVICE_ADDR" 9999

tun_up || { tun_dump; bed_fail "tunnel did not come up"; }
socks_pid=$(pgrep -u "$BED_SSH_USER" -f "helper socks" | head -n1)
[ -n "$socks_pid" ] || bed_fail "no helper socks on the server"
port=$(bed_server ss -Hltnp | grep "pid=$socks_pid," | grep -o '127\.0\.0\.1:[0-9]*' | head -n1 | cut -d: -f2)
[ -n "$port" ] || bed_fail "no port of helper socks"
fds() { ls "/proc/$socks_pid/fd" | wc -l; }
pgrep -a -u "$BED_SSH_USER" -f "helper udp" | grep -q -- "--max-flows 4096 --streams 2" ||
    bed_fail "helper udp without --max-flows: $(pgrep -a -u "$BED_SSH_USER" -f "helper udp")"
curl_ok() { tun_curl "http://$BED_SERVICE_ADDR:8080/small" 2>/dev/null | grep -q "small file"; }
curl_ok || bed_fail "no traffic before the floods"

# --- b. tunnelled connections held open, then their program is killed.
base=$(fds)
# (ip netns exec itself in the background: $! is then the program.)
ip netns exec "$BED_NS_CLIENT" python3 -c '
import socket, sys, time
held = [socket.create_connection((sys.argv[1], 9999), timeout=20) for _ in range(int(sys.argv[2]))]
time.sleep(120)
' "$BED_SERVICE_ADDR" "$held_n" </dev/null >/dev/null 2>&1 &
holder=$!
BED_PIDS+=("$holder")
for _ in $(seq 1 600); do [ "$(fds)" -ge $((base + 2 * held_n)) ] && break; sleep 0.1; done
held=$(fds)
[ "$held" -ge $((base + 2 * held_n)) ] || bed_fail "the $held_n connections did not reach the helper ($held descriptors)"
kill -KILL "$holder"
wait "$holder" 2>/dev/null
t0=$(date +%s%N)
for _ in $(seq 1 150); do [ "$(fds)" -le $((base + 8)) ] && break; sleep 0.1; done
freed_ms=$((($(date +%s%N) - t0) / 1000000))
bed_log "held connections: $held helper descriptors; back to $(fds) ${freed_ms} ms after the program died"
[ "$(fds)" -le $((base + 8)) ] || bed_fail "the helper still holds $(fds) descriptors 15 s after the program died"
[ "$freed_ms" -le 12000 ] || bed_fail "descriptors freed only after $freed_ms ms"
curl_ok || bed_fail "no traffic after the held connections"

# --- c. a UDP spray to many destinations.
bed_client python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(int(sys.argv[2])): s.sendto(b"x", (sys.argv[1], 1024 + i % 64000))
' "$BED_SERVICE_ADDR" "$spray"
sleep 1
udp_pids=$(pgrep -d'|' -u "$BED_SSH_USER" -f "helper udp")
flows=$(bed_server ss -Huanp | grep -cE "pid=($udp_pids),")
others=$(ip netns exec "$BED_NS_SERVER" runuser -u "$F" -- python3 -c '
import socket
n = 0
for _ in range(20):
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 0)); n += 1
    except OSError: pass
print(n)')
answer=$(bed_server dig +short +time=2 +tries=2 @1.1.1.1 svc.bed.test)
bed_log "UDP spray of $spray: $flows helper UDP sockets (range $ports); another account opened $others of 20; dig: $answer"
[ "$flows" -le $((half + 2)) ] || bed_fail "the helpers hold $flows UDP sockets, more than half the range"
[ "$others" = 20 ] || bed_fail "another account opened $others of 20 UDP sockets"
[ "$answer" = "$BED_SERVICE_ADDR" ] || bed_fail "the server's dig failed during the spray: '$answer'"
bed_client dig +short +time=2 +tries=2 @1.1.1.1 svc.bed.test | grep -qx "$BED_SERVICE_ADDR" ||
    bed_fail "DNS through the tunnel failed after the spray"

# --- a. silent connections from another account, the helper at 256
# descriptors. (The flooder's own connections need ephemeral ports, and so
# do sshd's to the helper: the usual range again.)
bed_server sysctl -q -w net.ipv4.ip_local_port_range="32768 60999" The flooder reports how many the helper closed, and when.
# (Lowered as its own account: the limit cannot be raised again.)
bed_server runuser -u "$BED_SSH_USER" -- prlimit --pid "$socks_pid" --nofile=256:256 || bed_fail "prlimit"
base=$(fds)
cat >"$BED_TMP/flood.py" <<'PY'
import resource, select, socket, sys, time
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, n, limit = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
start, socks, errors = time.time(), [], {}
for _ in range(n):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=3)
    except OSError as e:
        errors[type(e).__name__] = errors.get(type(e).__name__, 0) + 1
        continue  # refused or not accepted: holds nothing of the helper
    s.setblocking(False); socks.append(s)
opened = len(socks)
closed, last = 0, 0.0
while socks and time.time() - start < limit:
    ready = select.select([], [], [], 0.05)  # keep time moving
    for s in list(socks):
        try:
            if s.recv(1) == b"":
                raise ConnectionResetError
        except BlockingIOError:
            continue
        except OSError:
            pass
        socks.remove(s); s.close(); closed += 1; last = time.time() - start
print(f"opened={opened} closed={closed} open={len(socks)} last={last:.1f} failed={errors}")
PY
ip netns exec "$BED_NS_SERVER" runuser -u "$F" -- python3 "$BED_TMP/flood.py" "$port" "$silent" 9 >"$BED_TMP/flood.out" &
flood=$!
sleep 1
peak=$(fds)
served=0
for _ in 1 2 3 4 5; do
    if tun_curl "http://$BED_SERVICE_ADDR:8080/small" >"$BED_TMP/c.out" 2>&1 && grep -q "small file" "$BED_TMP/c.out"; then
        served=$((served + 1))
    else
        bed_log "curl during the flood: $(cat "$BED_TMP/c.out")"
    fi
done
wait "$flood"
bed_log "silent flood: $(cat "$BED_TMP/flood.out"); helper descriptors $base before, $peak during; tunnel served $served of 5"
[ "$served" = 5 ] || bed_fail "the tunnel was starved during the flood ($served of 5 requests)"
[ "$peak" -le $((base + 64 + 8)) ] || bed_fail "the helper held $peak descriptors (base $base) during the flood"
opened=$(sed -n 's/.*opened=\([0-9]*\).*/\1/p' "$BED_TMP/flood.out")
[ "${opened:-0}" -ge 100 ] && grep -q "opened=$opened closed=$opened open=0" "$BED_TMP/flood.out" ||
    bed_fail "silent connections outlived the limit: $(cat "$BED_TMP/flood.out")"
last=$(sed -n 's/.*last=\([0-9.]*\).*/\1/p' "$BED_TMP/flood.out")
awk -v l="$last" 'BEGIN { exit !(l <= 7) }' || bed_fail "the last silent connection lasted ${last}s"

# --- d. another user's down is refused; the tunnel keeps serving.
bed_corvane SUDO_UID="$(id -u "$B")" SUDO_GID="$(id -g "$B")" SUDO_USER="$B" -- down
[ "$BED_RC" = 1 ] || bed_fail "down by $B exited $BED_RC"
bed_expect_contains "$BED_ERR" "Error: pid $UP_PID (tun $TUN_NAME) belongs to $BED_LOCAL_USER (uid $(id -u "$BED_LOCAL_USER")); only that user or root may stop it"
kill -0 "$UP_PID" || bed_fail "the tunnel stopped"
curl_ok || bed_fail "no traffic after the refused down"
# Its owner may.
tun_down
tun_wait 30
tun_expect_rc 0
echo "security_helper: ok"
