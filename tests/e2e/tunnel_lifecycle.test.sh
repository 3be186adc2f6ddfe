#!/usr/bin/env bash
# Lifecycle: a second instance refused, status and down from another shell,
# a lost ssh master, a bring-up that fails after the bypass routes, and a
# signal while ssh is still connecting.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
before=$(tun_snapshot)

tun_up CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }
first_pid=$UP_PID first_err=$UP_ERR

# status from another shell.
bed_corvane -- status
[ "$BED_RC" = 0 ] || bed_fail "status exited $BED_RC"
bed_expect_contains "$BED_OUT" "pid=$first_pid tun=$TUN_NAME started="
bed_expect_contains "$BED_OUT" "running=true dns=resolv.conf"

# A second up is refused and changes nothing.
tun_up CORVANE_IPV6=off -- && bed_fail "second instance came up"
tun_wait 10
tun_expect_rc 1
bed_expect_contains "$UP_ERR" "already running (pid $first_pid, tun $TUN_NAME)"

# down stops the first one.
tun_down
bed_expect_contains "$BED_OUT" "stopping pid $first_pid (tun $TUN_NAME)"
UP_PID=$first_pid UP_ERR=$first_err
tun_wait 10
tun_expect_rc 0
tun_expect_unchanged "$before" "client state differs after down"
bed_corvane -- status
bed_expect_contains "$BED_OUT" "corvane is not running"

# The ssh master dies: "tunnel lost" within about 2 s, exit 1, clean host.
tun_up CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up again"; }
tun_kill_master
start=$(date +%s%N)
tun_wait 10
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
tun_expect_rc 1
bed_expect_contains "$UP_ERR" "tunnel lost: master exited: signal: 9 (SIGKILL)"
# The check runs once a second; teardown follows. The bound is loose so
# that a slow machine does not fail it, yet a missing check would.
[ "$elapsed_ms" -lt 5000 ] || bed_fail "tunnel loss noticed after ${elapsed_ms} ms"
tun_expect_unchanged "$before" "client state differs after a lost tunnel"
bed_expect_clean "$UP_PID"

# A bring-up that fails after the bypass routes (the TUN cannot be created:
# a persistent multi-queue TUN of that name exists, which a single-queue
# attach, as with one lane, is refused) removes them again.
bed_client ip tuntap add dev cvmq mode tun multi_queue
before=$(tun_snapshot)
tun_up CORVANE_IPV6=off CORVANE_TUN_NAME=cvmq CORVANE_LANES=1 -- && bed_fail "a TUN that cannot be attached came up"
tun_wait 10
tun_expect_rc 1
bed_expect_contains "$UP_ERR" "create TUN cvmq"
tun_expect_unchanged "$before" "client state differs after a failed bring-up"
bed_client ip tuntap del dev cvmq mode tun multi_queue
bed_expect_clean "$UP_PID"
# SIGTERM while the master is still connecting to a server that never
# answers (its SYNs are dropped): it takes effect at once, not when ssh
# gives up after ConnectTimeout (10 s here).
bed_server nft -f - <<NFT || bed_fail "nft"
table inet silent {
    chain incoming {
        type filter hook input priority 0;
        tcp dport 2222 drop
    }
}
NFT
tun_start CORVANE_IPV6=off CORVANE_PORT=2222
for _ in $(seq 1 100); do
    grep -q "starting ssh master" "$UP_ERR" && break
    sleep 0.1
done
sleep 1
start=$(date +%s%N)
kill -TERM "$UP_PID"
tun_wait 15
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
tun_expect_rc 1
bed_expect_contains "$UP_ERR" "interrupted by SIGTERM during bring-up"
echo "SIGTERM during a connecting master took effect after ${elapsed_ms} ms" >&2
[ "$elapsed_ms" -lt 3000 ] || bed_fail "SIGTERM during bring-up took ${elapsed_ms} ms"
tun_expect_unchanged "$before" "client state differs after an interrupted bring-up"
bed_expect_clean "$UP_PID"
echo "tunnel_lifecycle: ok"
