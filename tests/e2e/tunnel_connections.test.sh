#!/usr/bin/env bash
# CORVANE_SSH_CONNECTIONS=4: four master connections, each with its own
# helper and forward; new TCP connections are spread over all four, and
# everything ends with the tunnel. CORVANE_UDP_SEPARATE_CONNECTION=true: the
# UDP gateway runs over a master of its own.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
URL="http://$BED_SERVICE_ADDR:8080"

tun_up CORVANE_IPV6=off CORVANE_SSH_CONNECTIONS=4 -- || { tun_dump; bed_fail "tunnel did not come up"; }
masters=$(pgrep -u "$BED_LOCAL_USER" -f -- "ssh -M -S" | wc -l)
[ "$masters" = 4 ] || { tun_dump; bed_fail "$masters master connections, expected 4"; }
ports=$(sed -n 's/.*forward 127\.0\.0\.1:\([0-9]*\) -> helper.*/\1/p' "$UP_ERR" | sort -u)
[ "$(echo "$ports" | wc -w)" = 4 ] || { tun_dump; bed_fail "forwards: $ports"; }

# Eight connections held open at once, each answered: every forward
# carries some of them.
bed_client python3 - "$BED_SERVICE_ADDR" "$BED_TMP/held" <<'PY' &
import socket, sys, time
socks = [socket.create_connection((sys.argv[1], 8080), timeout=10) for _ in range(8)]
for s in socks:
    s.sendall(b"GET /small HTTP/1.1\r\nHost: svc\r\n\r\n")
def answered(s):
    got = b""
    while b"small file" not in got:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    return b"small file" in got
ok = sum(answered(s) for s in socks)
open(sys.argv[2], "w").write(str(ok))
time.sleep(5)
PY
HOLDER=$!
for _ in $(seq 1 100); do [ -s "$BED_TMP/held" ] && break; sleep 0.1; done
[ "$(cat "$BED_TMP/held" 2>/dev/null)" = 8 ] || { tun_dump; bed_fail "held connections answered: $(cat "$BED_TMP/held")"; }
for p in $ports; do
    n=$(bed_client ss -Htn state established "dport = :$p" | wc -l)
    [ "$n" -ge 1 ] || { bed_client ss -tn >&2; bed_fail "no connection through the forward on port $p"; }
done
wait "$HOLDER"
[ "$(tun_curl "$URL/small")" = "small file" ] || { tun_dump; bed_fail "a new connection after the others"; }

tun_stop
tun_expect_rc 0
bed_expect_clean "$UP_PID"
for i in 1 2 3; do
    for root in /run/corvane "/tmp/corvane-$(id -u "$BED_LOCAL_USER")"; do
        [ ! -e "$root/$UP_PID.$i" ] || bed_fail "control directory $root/$UP_PID.$i left behind"
    done
done

tun_up CORVANE_IPV6=off CORVANE_UDP_SEPARATE_CONNECTION=true -- || { tun_dump; bed_fail "tunnel did not come up"; }
masters=$(pgrep -u "$BED_LOCAL_USER" -f -- "ssh -M -S" | wc -l)
[ "$masters" = 2 ] || { tun_dump; bed_fail "$masters master connections, expected 2 (TCP and UDP)"; }
pgrep -u "$BED_LOCAL_USER" -af -- "helper udp" | grep -qE -- "-S [^ ]*/$UP_PID\.[0-9]+/control" ||
    { pgrep -u "$BED_LOCAL_USER" -af ssh >&2; bed_fail "the UDP gateway does not use its own master"; }
[ "$(bed_client dig +short +time=2 +tries=2 @1.1.1.1 svc.bed.test)" = "$BED_SERVICE_ADDR" ] ||
    { tun_dump; bed_fail "DNS over the separate connection"; }
[ "$(tun_curl "$URL/small")" = "small file" ] || { tun_dump; bed_fail "TCP beside a separate UDP connection"; }
tun_stop
tun_expect_rc 0
bed_expect_clean "$UP_PID"
[ -z "$(ls -d /run/corvane/"$UP_PID".* 2>/dev/null)" ] || bed_fail "the UDP connection's control directory was left behind"
# Started with a soft limit of open files below what its connections need
# (each one through the tunnel costs `up` a socket, and ssh a channel), `up`
# raises it to the hard limit: 600 connections held open at once are all
# answered. Without that, only the first 200 or so would be.
TUN_SOFT_NOFILE=200 tun_up CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }
bed_client python3 - "$BED_SERVICE_ADDR" 600 <<'PY' >"$BED_TMP/many" 2>&1 || true
import resource, selectors, socket, sys, time
addr, n = sys.argv[1], int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (n + 100, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
sel = selectors.DefaultSelector()
socks = []
for _ in range(n):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex((addr, 8080))
    socks.append(s)
    sel.register(s, selectors.EVENT_WRITE, b"")
answered, end = 0, time.time() + 20
while sel.get_map() and time.time() < end:
    for key, ev in sel.select(timeout=1):
        s = key.fileobj
        if ev & selectors.EVENT_WRITE:
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                sel.unregister(s)
                continue
            s.send(b"GET /small HTTP/1.1\r\nHost: svc\r\n\r\n")
            sel.modify(s, selectors.EVENT_READ, b"")
            continue
        try:
            got = key.data + s.recv(4096)
        except OSError:
            got = None
        if not got:
            sel.unregister(s)
        elif b"small file" in got:
            answered += 1
            sel.unregister(s)
        else:
            sel.modify(s, selectors.EVENT_READ, got)
print(answered)
PY
[ "$(tail -1 "$BED_TMP/many")" = 600 ] ||
    { cat "$BED_TMP/many" >&2; tun_dump; bed_fail "600 connections at once under a soft limit of 200 open files"; }
tun_stop
tun_expect_rc 0
bed_expect_clean "$UP_PID"
echo "ok"
