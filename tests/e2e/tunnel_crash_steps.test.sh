#!/usr/bin/env bash
# A crash at every step: `up` (kill switch on, an exclusion, IPv6 blocked,
# DNS by the file method, reconnect on) is SIGKILLed right after its N-th
# call of `ip`, `nft` or `resolvectl`, for every N of a whole run (bring-up,
# a reconnect after a killed master, teardown), and at the log line of each
# step. Stand-ins for those programs, first in corvane's PATH, run the real
# one and then kill corvane when their shared count reaches KILL_AT. After
# each crash `down` must leave the client exactly as before: routes, nftables
# tables, the resolver file, the state directory.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
before=$(tun_snapshot)
URL="http://$BED_SERVICE_ADDR:8080/small"

STANDIN="$BED_TMP/standin"
COUNT="$BED_TMP/calls"
mkdir -p "$STANDIN"
for prog in ip nft resolvectl; do
    real=$(command -v "$prog" || true)
    cat >"$STANDIN/$prog" <<SH
#!/bin/sh
# corvane's pid: the parent, or the parent of the timeout(1) that runs us.
target=\$PPID
[ "\$(cat /proc/\$target/comm 2>/dev/null)" = timeout ] && target=\$(awk '/^PPid/ {print \$2}' /proc/\$target/status)
if [ -n "$real" ]; then "$real" "\$@"; rc=\$?; else rc=1; fi
n=\$((\$(cat "$COUNT" 2>/dev/null || echo 0) + 1))
echo "\$n" >"$COUNT"
echo "\$n $prog \$*" >>"$COUNT.log"
[ "\$n" = "\${KILL_AT:-0}" ] && kill -KILL "\$target"
exit \$rc
SH
    chmod 0755 "$STANDIN/$prog"
done
SETTINGS=(PATH="$STANDIN:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    CORVANE_KILL_SWITCH=on CORVANE_EXCLUDE=10.77.9.0/24 CORVANE_IPV6=block CORVANE_RECONNECT=on
    CORVANE_UDP_CHANNELS=1)

# One run: up, a killed master and the reconnect, SIGTERM. KILL_AT=N kills
# corvane after the N-th stand-in call; KILL_LINE=TEXT at the first log line
# that holds TEXT. Returns once corvane has ended.
run_once() {
    rm -f "$COUNT" "$COUNT.log"
    tun_start "${SETTINGS[@]}" KILL_AT="${KILL_AT:-0}" --
    local i line=${KILL_LINE:-} phase=up
    for i in $(seq 1 300); do
        kill -0 "$UP_PID" 2>/dev/null || break
        if [ -n "$line" ] && grep -qF -- "$line" "$UP_ERR"; then
            kill -KILL "$UP_PID"
            break
        fi
        case $phase in
        up) grep -q "tunnel is up" "$UP_ERR" && { tun_kill_master; phase=again; } ;;
        again) grep -q "tunnel is up again" "$UP_ERR" && { kill -TERM "$UP_PID"; phase=end; } ;;
        esac
        sleep 0.05
    done
    tun_wait 20
}

check_after() {
    tun_down
    tun_expect_unchanged "$before" "$1: host differs after down"
    bed_expect_clean "$UP_PID"
}

# A whole run without a kill: how many calls there are to kill after.
KILL_AT=0 run_once
tun_expect_rc 0
bed_expect_contains "$UP_ERR" "tunnel is up again"
total=$(cat "$COUNT")
[ "$total" -gt 10 ] || bed_fail "only $total calls of ip/nft/resolvectl in a whole run"
tun_expect_unchanged "$before" "host differs after a whole run"
echo "calls in a whole run: $total" >&2

killed=0
for n in $(seq 1 "$total"); do
    KILL_AT=$n run_once
    # A kill in the teardown's last calls may come after the exit.
    [ "$UP_RC" = 137 ] && killed=$((killed + 1))
    check_after "killed after call $n ($(sed -n "${n}p" "$COUNT.log" 2>/dev/null))"
done
[ "$killed" -ge $((total - 2)) ] || bed_fail "only $killed of $total runs were killed"

for line in "SSH target" "excluding" "TUN $TUN_NAME is up" "kill switch: nftables" "DNS via" "tunnel is up" \
    "reconnecting (attempt 1)" "tunnel is up again" "shutting down"; do
    KILL_LINE=$line run_once
    check_after "killed at the log line \"$line\""
done
echo "tunnel_crash_steps: $total calls, $killed kills after a call, 9 at log lines: ok" >&2
echo "tunnel_crash_steps: ok"
