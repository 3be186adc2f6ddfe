#!/usr/bin/env bash
# Lifecycle: a second instance refused, status and down from another shell,
# a lost ssh master, and a bring-up that fails after the bypass routes.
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
bed_corvane -- down
[ "$BED_RC" = 0 ] || bed_fail "down exited $BED_RC"
bed_expect_contains "$BED_OUT" "stopping pid $first_pid (tun $TUN_NAME)"
UP_PID=$first_pid UP_ERR=$first_err
tun_wait 10
tun_expect_rc 0
[ "$before" = "$(tun_snapshot)" ] || bed_fail "client state differs after down"
bed_corvane -- status
bed_expect_contains "$BED_OUT" "corvane is not running"

# The ssh master dies: "tunnel lost" within about 2 s, exit 1, clean host.
tun_up CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up again"; }
master=$(pgrep -u "$BED_LOCAL_USER" -f -- "-M -S" | head -n1)
[ -n "$master" ] || bed_fail "no ssh master found"
kill -KILL "$master"
start=$(date +%s%N)
tun_wait 10
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
tun_expect_rc 1
bed_expect_contains "$UP_ERR" "tunnel lost: master exited: signal: 9 (SIGKILL)"
# The check runs once a second; teardown follows. The bound is loose so
# that a slow machine does not fail it, yet a missing check would.
[ "$elapsed_ms" -lt 5000 ] || bed_fail "tunnel loss noticed after ${elapsed_ms} ms"
[ "$before" = "$(tun_snapshot)" ] || bed_fail "client state differs after a lost tunnel"
bed_expect_clean "$UP_PID"

# A bring-up that fails after the bypass routes (the TUN cannot be created:
# a persistent multi-queue TUN of that name exists, which a single-queue
# attach is refused) removes them again.
bed_client ip tuntap add dev cvmq mode tun multi_queue
before=$(tun_snapshot)
tun_up CORVANE_IPV6=off CORVANE_TUN_NAME=cvmq -- && bed_fail "a TUN that cannot be attached came up"
tun_wait 10
tun_expect_rc 1
bed_expect_contains "$UP_ERR" "create TUN cvmq"
[ "$before" = "$(tun_snapshot)" ] || bed_fail "client state differs after a failed bring-up"
bed_client ip tuntap del dev cvmq mode tun multi_queue
bed_expect_clean "$UP_PID"
echo "tunnel_lifecycle: ok"
