#!/usr/bin/env bash
# Fragmented UDP through the tunnel: a local program that floods the stack
# with incomplete first fragments (more datagrams in reassembly than it
# holds), then iperf3 sending 8000-byte datagrams at 2 Gbit/s (every one in
# six fragments at MTU 1500), must leave corvane up and serving.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
bed_spawn "$BED_NS_REMOTE" "$BED_TMP/iperf.log" iperf3 -s -B "$BED_SERVICE_ADDR" -p 5201
bed__wait_port "$BED_NS_REMOTE" "$BED_SERVICE_ADDR" 5201

tun_up CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }

# 200 first fragments of 200 different datagrams whose rest never comes.
bed_client python3 - "$BED_SERVICE_ADDR" <<'PY' || bed_fail "could not send fragments"
import socket, struct, sys
dst = socket.inet_aton(sys.argv[1])
src = socket.inet_aton("10.7.0.1")
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
for ident in range(200):
    payload = b"\0" * 1000
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0x2000, 64, 17, 0, src, dst)
    s.sendto(hdr + payload, (sys.argv[1], 0))
PY
sleep 0.5
kill -0 "$UP_PID" 2>/dev/null || { tun_dump; bed_fail "corvane died on incomplete fragments"; }

bed_client iperf3 -J -u -l 8000 -b 2G -t 3 -c "$BED_SERVICE_ADDR" -p 5201 >"$BED_TMP/iperf.json" 2>"$BED_TMP/iperf.err" ||
    { cat "$BED_TMP/iperf.json" "$BED_TMP/iperf.err" >&2; tun_dump; bed_fail "iperf3 failed"; }
kill -0 "$UP_PID" 2>/dev/null || { tun_dump; bed_fail "corvane died under fragmented UDP"; }
# Datagrams arrived whole at the remote (most are lost: the sender is far
# faster than the tunnel, but reassembly must keep working throughout).
received=$(python3 -c 'import json,sys; s=json.load(open(sys.argv[1]))["end"]["sum"]; print(s["packets"]-s["lost_packets"])' \
    "$BED_TMP/iperf.json") || { head -c 2000 "$BED_TMP/iperf.json" >&2; bed_fail "unreadable iperf3 report"; }
echo "tunnel_fragments: $received datagrams of 8000 bytes arrived" >&2
[ "$received" -gt 0 ] || { tun_dump; bed_fail "no 8000-byte datagram arrived through the tunnel"; }
[ "$(tun_curl "http://$BED_SERVICE_ADDR:8080/small")" = "small file" ] ||
    { tun_dump; bed_fail "no HTTP through the tunnel after the UDP flood"; }

tun_stop
tun_expect_rc 0
echo "tunnel_fragments: ok"
