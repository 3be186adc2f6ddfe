#!/usr/bin/env bash
# Servers of other architectures, emulated (lib/emulated.sh): the aarch64
# server gets its helper uploaded, carries TCP, UDP and ping, and the next
# connection starts that helper without an upload; the armv7l one a tunnel
# too, the riscv64 one ssh-check.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/emulated.sh"
bed_setup
tun_services
tun_udp_port_service

helpers="$CORVANE_BUILD_DIR/helpers"
if [ ! -x "$helpers/corvane-aarch64" ] || [ ! -x "$helpers/corvane-armv7l" ]; then
    command -v aarch64-linux-gnu-g++ arm-linux-gnueabihf-g++ >/dev/null &&
        bed_fail "the cross compilers are installed but $helpers lacks the helpers"
    echo "tunnel_foreign_arch: no cross compilers, so no helpers to test; skipped" >&2
    exit 0
fi

arm64_user="${BED_ID}6"
bed_add_emulated_account "$arm64_user" aarch64
arm_user="${BED_ID}7"
bed_add_emulated_account "$arm_user" armv7l
rv_user="${BED_ID}5"
bed_add_emulated_account "$rv_user" riscv64
remote_file=".local/share/corvane/corvane"
# ICMP sockets for these accounts too (the bed allows only its own account).
ip netns exec "$BED_NS_SERVER" sysctl -q -w net.ipv4.ping_group_range="0 2147483647"

# Without the tunnel nothing of the remote network answers.
if tun_curl --max-time 2 "http://$BED_SERVICE_ADDR:8080/small" >/dev/null 2>&1; then
    bed_fail "remote reachable without the tunnel"
fi
# The client's own executable does not run there: forced with
# CORVANE_HELPER_BIN (no architecture check), the helper cannot start.
bed_corvane CORVANE_HOST="$arm64_user@$BED_SERVER_ADDR" CORVANE_HELPER_BIN="$CORVANE_BIN" -- ssh-check
[ "$BED_RC" = 1 ] || { cat "$BED_ERR" >&2; bed_fail "the x86-64 helper ran on the aarch64 account"; }
bed_expect_contains "$BED_ERR" "Exec format error"

# The tunnel through the aarch64 account: its helper replaces the x86-64 one.
tun_up CORVANE_HOST="$arm64_user@$BED_SERVER_ADDR" CORVANE_LOG=debug -- || { tun_dump; bed_fail "aarch64 tunnel"; }
bed_expect_contains "$UP_ERR" "the server is aarch64: deploying the helper built for it, $helpers/corvane-aarch64"
bed_expect_contains "$UP_ERR" "helper uploaded"
[ "$(bed_server_as "$arm64_user" "sha256sum $remote_file" | cut -d' ' -f1)" = \
  "$(sha256sum "$helpers/corvane-aarch64" | cut -d' ' -f1)" ] || bed_fail "the server's helper is not the aarch64 one"
# Its helpers are the emulated aarch64 program (SOCKS5 and the UDP gateways).
ps -o args= -u "$arm64_user" | grep -q "^/usr/bin/qemu-aarch64-static .*$remote_file helper socks" ||
    bed_fail "no emulated helper socks: $(ps -o args= -u "$arm64_user")"
ps -o args= -u "$arm64_user" | grep -q "^/usr/bin/qemu-aarch64-static .*$remote_file helper udp" ||
    bed_fail "no emulated helper udp: $(ps -o args= -u "$arm64_user")"
[ "$(tun_curl "http://$BED_SERVICE_ADDR:8080/small")" = "small file" ] || { tun_dump; bed_fail "curl through aarch64"; }
[ -n "$(tun_udp_ask 40001)" ] || { tun_dump; bed_fail "UDP through aarch64"; }
out=$(bed_client ping -c 3 -i 0.3 -W 3 "$BED_SERVICE_ADDR" 2>&1) || { tun_dump; bed_fail "ping through aarch64: $out"; }
grep -q "3 received" <<<"$out" || bed_fail "ping through aarch64: $out"
tun_stop
tun_expect_rc 0
bed_expect_server_clean "$arm64_user"

# The next connection finds the aarch64 helper current: no upload.
bed_corvane CORVANE_HOST="$arm64_user@$BED_SERVER_ADDR" -- ssh-check
[ "$BED_RC" = 0 ] || { cat "$BED_ERR" >&2; bed_fail "second aarch64 ssh-check exited $BED_RC"; }
bed_expect_contains "$BED_ERR" "helper is up to date"
bed_expect_lacks "$BED_ERR" "uploading helper"

# armv7l (a 32-bit Raspberry Pi OS): the same through its own helper, over
# two SSH connections that each start (and may each upload) it.
tun_up CORVANE_HOST="$arm_user@$BED_SERVER_ADDR" CORVANE_SSH_CONNECTIONS=2 -- || { tun_dump; bed_fail "armv7l tunnel"; }
bed_expect_contains "$UP_ERR" "the server is armv7l: deploying the helper built for it"
[ "$(ps -o args= -u "$arm_user" | grep -c "^/usr/bin/qemu-arm-static .* helper socks")" = 2 ] ||
    { tun_dump; bed_fail "expected two emulated helper socks: $(ps -o args= -u "$arm_user")"; }
[ "$(tun_curl "http://$BED_SERVICE_ADDR:8080/small")" = "small file" ] || { tun_dump; bed_fail "curl through armv7l"; }
[ -n "$(tun_udp_ask 40002)" ] || { tun_dump; bed_fail "UDP through armv7l"; }
out=$(bed_client ping -c 2 -i 0.3 -W 3 "$BED_SERVICE_ADDR" 2>&1) || { tun_dump; bed_fail "ping through armv7l: $out"; }
tun_stop
tun_expect_rc 0

# riscv64, when its cross compiler was there: the SSH side with its request.
if [ -x "$helpers/corvane-riscv64" ]; then
    bed_corvane CORVANE_HOST="$rv_user@$BED_SERVER_ADDR" -- ssh-check
    [ "$BED_RC" = 0 ] || { cat "$BED_ERR" >&2; bed_fail "riscv64 ssh-check exited $BED_RC"; }
    bed_expect_contains "$BED_ERR" "the server is riscv64: deploying the helper built for it"
fi
echo "tunnel_foreign_arch: ok"
