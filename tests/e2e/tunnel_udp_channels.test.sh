#!/usr/bin/env bash
# CORVANE_UDP_CHANNELS: UDP flows spread over that many `helper udp`
# processes on the server, each answered; one of them killed is restarted
# (reconnect on) while the flows go on; teardown leaves none.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
tun_udp_port_service

ask_all() {  # label; every flow of PORTS answered, each from a server port of its own
    local p answer seen=" "
    for p in "${PORTS[@]}"; do
        answer=$(tun_udp_ask "$p")
        [ -n "$answer" ] || { tun_dump; bed_fail "$1: no UDP answer for local port $p"; }
        [[ "$seen" != *" $answer "* ]] || bed_fail "$1: two flows share server port $answer"
        seen+="$answer "
    done
}
helpers() { pgrep -u "$BED_SSH_USER" -f "helper udp" | sort; }
# The helper processes that hold a UDP socket of a flow (the server namespace).
carrying() { bed_server ss -Hunap | grep -o 'pid=[0-9]*' | sort -u | wc -l; }
wait_helpers() {  # count; waits up to 10 s for that many helper udp processes
    local i
    for i in $(seq 1 100); do
        [ "$(helpers | wc -l)" = "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
PORTS=(41001 41002 41003 41004 41005 41006)

# --- Three streams.
tun_up CORVANE_IPV6=off CORVANE_UDP_CHANNELS=3 CORVANE_RECONNECT=on CORVANE_LOG=debug -- ||
    { tun_dump; bed_fail "tunnel did not come up"; }
wait_helpers 3 || { tun_dump; bed_fail "$(helpers | wc -l) helper udp processes, expected 3"; }
ask_all "three streams"
[ "$(carrying)" = 3 ] || { bed_server ss -unap >&2; bed_fail "$(carrying) helper processes carry flows, expected 3"; }
for s in 0 1 2; do
    grep -qE "UDP 10\.7\.0\.1:410[0-9]+ -> $BED_SERVICE_ADDR:7777 \([0-9]+ bytes, stream $s\)" "$UP_ERR" ||
        { tun_dump; bed_fail "no flow went through stream $s"; }
done

# One helper killed: its stream is restarted, and every flow is answered.
victim=$(helpers | head -n1)
kill -KILL "$victim"
for i in $(seq 1 100); do
    grep -qE "UDP gateway stream [0-2] is up again" "$UP_ERR" && break
    sleep 0.1
done
bed_expect_contains "$UP_ERR" "its flows move to the 2 still up"
grep -qE "UDP gateway stream [0-2] is up again" "$UP_ERR" || { tun_dump; bed_fail "the lost stream was not restarted"; }
wait_helpers 3 || { tun_dump; bed_fail "$(helpers | wc -l) helper udp processes after the restart, expected 3"; }
ask_all "after a lost stream"
bed_expect_lacks "$UP_ERR" "tunnel lost"

tun_stop
tun_expect_rc 0
wait_helpers 0 || bed_fail "helper udp processes left on the server: $(helpers | tr '\n' ' ')"
bed_expect_clean "$UP_PID"

# --- One stream.
tun_up CORVANE_IPV6=off CORVANE_UDP_CHANNELS=1 -- || { tun_dump; bed_fail "tunnel (1 channel) did not come up"; }
ask_all "one stream"
[ "$(helpers | wc -l)" = 1 ] || bed_fail "$(helpers | wc -l) helper udp processes, expected 1"
[ "$(carrying)" = 1 ] || { bed_server ss -unap >&2; bed_fail "$(carrying) helper processes carry flows, expected 1"; }
tun_stop
tun_expect_rc 0
wait_helpers 0 || bed_fail "helper udp processes left on the server: $(helpers | tr '\n' ' ')"
bed_expect_clean "$UP_PID"
echo "tunnel_udp_channels: ok"
