#!/usr/bin/env bash
# The SOCKS5 leg is private to the tunnel: another local user cannot use the
# forwarded port, another account on the server cannot use the helper's
# port, and the session's secret is on no command line and in no
# environment on either machine. And the one-flight exchange: a request
# sent with the SOCKS5 request arrives intact (also when the application
# half-closes at once), and a service that speaks first is not held up.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
OTHER="${BED_ID}o"
bed_add_user "$OTHER" /bin/sh
URL="http://$BED_SERVICE_ADDR:8080"

# A service that speaks first, as sshd does. (Not socat with a SYSTEM
# command: under load it sometimes closed without the banner, tunnel or not.)
bed_spawn "$BED_NS_REMOTE" "$BED_TMP/banner.log" python3 -c '
import asyncio, sys
async def greet(r, w):
    w.write(b"SSH-2.0-bedbanner\r\n")
    await w.drain()
    await asyncio.sleep(3)
    w.close()
async def main():
    server = await asyncio.start_server(greet, sys.argv[1], 2222)
    await server.serve_forever()
asyncio.run(main())
' "$BED_SERVICE_ADDR"
bed__wait_port "$BED_NS_REMOTE" "$BED_SERVICE_ADDR" 2222

tun_up CORVANE_IPV6=off CORVANE_LOG=debug -- || { tun_dump; bed_fail "tunnel did not come up"; }
local_port=$(sed -n 's/.*forward 127\.0\.0\.1:\([0-9]*\) -> helper.*/\1/p' "$UP_ERR")
helper_port=$(sed -n 's/.*forward 127\.0\.0\.1:[0-9]* -> helper 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$UP_ERR")
[ -n "$local_port" ] && [ -n "$helper_port" ] || { tun_dump; bed_fail "no forward line"; }
[ "$(tun_curl "$URL/small")" = "small file" ] || { tun_dump; bed_fail "the tunnel itself does not carry TCP"; }

# Another local user, with and without a guessed password: refused by the
# helper at the end of the forward.
socks_try() {  # namespace user proxy-port [user:password]
    local ns=$1 user=$2 port=$3 creds=${4:-}
    ip netns exec "$ns" runuser -u "$user" -- curl -sS --max-time 5 --socks5 "127.0.0.1:$port" \
        ${creds:+--proxy-user "$creds"} "$URL/small" 2>&1
}
for creds in "" "corvane:0123456789abcdef0123456789abcdef"; do
    if out=$(socks_try "$BED_NS_CLIENT" "$OTHER" "$local_port" "$creds"); then
        bed_fail "another local user got through the forwarded port (${creds:-no credentials}): $out"
    fi
done
# Another account on the server, straight to the helper's port.
if out=$(socks_try "$BED_NS_SERVER" "$BED_SSH_USER_BB" "$helper_port"); then
    bed_fail "another server account got through the helper's port: $out"
fi
# (The server account's connection is closed before any exchange: it is
# not the helper's own account.)
for _ in $(seq 1 20); do
    grep -q 'client does not offer username/password authentication' "$UP_ERR" &&
        grep -q "a connection of uid $(id -u "$BED_SSH_USER_BB"), not ours; closed" "$UP_ERR" &&
        grep -q 'authentication failed' "$UP_ERR" && break
    sleep 0.1
done
grep -q 'client does not offer username/password authentication' "$UP_ERR" ||
    { tun_dump; bed_fail "the helper did not refuse the client without credentials"; }
bed_expect_contains "$UP_ERR" "a connection of uid $(id -u "$BED_SSH_USER_BB"), not ours; closed"
bed_expect_contains "$UP_ERR" "authentication failed"

# The secret (32 hex digits) is in no command line or environment of the
# tunnel's processes on either side: corvane, its ssh children, the
# server's session processes and helpers. (The helper's digest, no secret,
# is on the command line of its start.)
digest=$(sha256sum <"$CORVANE_BIN" | cut -d' ' -f1)
pids="$UP_PID $(pgrep -u "$BED_LOCAL_USER") $(pgrep -u "$BED_SSH_USER")"
[ "$(echo "$pids" | wc -w)" -ge 4 ] || bed_fail "too few processes to look at: $pids"
for pid in $pids; do
    for f in cmdline environ; do
        if { tr '\0' '\n' <"/proc/$pid/$f"; } 2>/dev/null | sed "s/$digest//g" | grep -qE '[0-9a-f]{32}'; then
            bed_fail "a secret-like value in /proc/$pid/$f: $(tr '\0' ' ' <"/proc/$pid/$f")"
        fi
    done
done

# First data in the same flight, and an upload that half-closes at once:
# socat sends the request and its FIN right after the handshake.
answer=$(printf 'GET /small HTTP/1.0\r\nHost: svc\r\n\r\n' | bed_client timeout 10 socat -t 5 - "TCP:$BED_SERVICE_ADDR:8080")
echo "$answer" | grep -q '^small file' || { tun_dump; bed_fail "half-closed request: $answer"; }
head -c 300000 /dev/urandom >"$BED_TMP/upload"
[ "$(tun_curl --data-binary @"$BED_TMP/upload" "$URL/echo")" = "got 300000" ] || { tun_dump; bed_fail "upload"; }

# A server that speaks first: its banner arrives although the client sends
# nothing (the wait for the client's first bytes is short).
start=$(date +%s%N)
# The client keeps its side open and sends nothing, as an ssh client waits
# for the banner (socat -u would half-close at once, and the service's socat
# may then end before its banner is written).
banner=$(bed_client timeout 5 bash -c 'exec 3<>"/dev/tcp/$1/2222"; head -n1 <&3' _ "$BED_SERVICE_ADDR" | tr -d '\r')
ms=$((($(date +%s%N) - start) / 1000000))
[ "$banner" = "SSH-2.0-bedbanner" ] || { tun_dump; bed_fail "banner: '$banner'"; }
[ "$ms" -lt 2000 ] || bed_fail "banner took ${ms} ms"

tun_stop
tun_expect_rc 0
bed_expect_clean "$UP_PID"
echo "ok"
