#!/usr/bin/env bash
# Failures of the SSH bring-up against a real sshd: each ends ssh-check with
# its own message and leaves no ssh process and no control directory.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/bed.sh"
bed_setup

expect_failure() {  # TEXT: ssh-check failed with TEXT in its report, nothing left
    [ "$BED_RC" = 1 ] || { cat "$BED_ERR" >&2; bed_fail "expected exit status 1, got $BED_RC"; }
    bed_expect_contains "$BED_ERR" "$1"
    [ ! -s "$BED_OUT" ] || bed_fail "unexpected standard output: $(cat "$BED_OUT")"
    bed_expect_clean "$BED_LAST_PID"
}

# A jump host is refused before anything is created or started.
bed_corvane CORVANE_SSH_ARGS="-o BatchMode=yes -J nobody@10.77.1.9" -- ssh-check
expect_failure "Error: ProxyJump is not supported yet; use a direct SSH connection"
bed_expect_lacks "$BED_ERR" "starting ssh master"

# A key the server does not know: the master exits, its status is named.
lh=$(bed_home "$BED_LOCAL_USER")
runuser -u "$BED_LOCAL_USER" -- ssh-keygen -q -t ed25519 -N '' -f "$lh/.ssh/other_key"
bed_corvane CORVANE_IDENTITY_FILE="$lh/.ssh/other_key" \
    CORVANE_SSH_ARGS="-o BatchMode=yes -o IdentitiesOnly=yes" -- ssh-check
expect_failure "ssh master exited before the control socket was ready: exit status: 255"

# The server reports an architecture no helper is built for (a stand-in
# uname first in PATH): the message names those there are.
arch_user="${BED_ID}a"
bed_add_ssh_user_stub "$arch_user" uname 'echo mips64'
ah=$(bed_home "$arch_user")
bed_corvane CORVANE_HOST="$arch_user@$BED_SERVER_ADDR" -- ssh-check
expect_failure "helper architecture mismatch: server mips64, client x86_64; helpers here are for x86_64"
bed_expect_contains "$BED_ERR" "; build the helper for the server or set CORVANE_HELPER_BIN"
[ ! -e "$ah/.local/share/corvane/corvane" ] || bed_fail "helper uploaded despite the mismatch"
# A helper named explicitly is trusted to fit: no architecture check.
bed_corvane CORVANE_HOST="$arch_user@$BED_SERVER_ADDR" CORVANE_HELPER_BIN="$CORVANE_BIN" -- ssh-check
[ "$BED_RC" = 0 ] || { cat "$BED_ERR" >&2; bed_fail "ssh-check with CORVANE_HELPER_BIN exited $BED_RC"; }
bed_expect_clean "$BED_LAST_PID"

# A login shell that greets before running the command: the helper's first
# line is not its LISTEN line.
greet_user="${BED_ID}g"
cat >"$BED_TMP/bin/greeting-sh" <<'SH'
#!/bin/sh
case "$2" in *"helper socks"*) echo "Welcome to the \"bed\"" ;; esac
exec /bin/sh "$@"
SH
chmod 0755 "$BED_TMP/bin/greeting-sh"
bed_add_ssh_user "$greet_user" "$BED_TMP/bin/greeting-sh"
bed_corvane CORVANE_HOST="$greet_user@$BED_SERVER_ADDR" -- ssh-check
expect_failure 'Error: helper: unexpected first line "Welcome to the \"bed\""'

# A helper that exits at once.
printf '#!/bin/sh\nexit 3\n' >"$BED_TMP/work/not-a-helper"
chmod 0755 "$BED_TMP/work/not-a-helper"
bed_corvane CORVANE_HELPER_BIN="$BED_TMP/work/not-a-helper" CORVANE_HELPER_PATH="~/.local/share/corvane/dead" -- ssh-check
expect_failure "Error: helper exited before LISTEN"

# 1.1.1.1:80 accepts and stays silent: the probe's read runs out of time, the
# ready session is discarded.
bed_stop_http
bed_spawn "$BED_NS_REMOTE" "$BED_TMP/silent.log" socat -u TCP-LISTEN:80,bind=1.1.1.1,reuseaddr,fork OPEN:/dev/null
bed__wait_port "$BED_NS_REMOTE" 1.1.1.1 80
bed_corvane -- ssh-check
[ "$BED_RC" = 1 ] || { cat "$BED_ERR" >&2; bed_fail "silent server: exit status $BED_RC"; }
bed_expect_contains "$BED_ERR" "Error: deadline has elapsed"
grep -qxE 'SOCKS5 127\.0\.0\.1:[0-9]+' "$BED_OUT" || bed_fail "silent server: output $(cat "$BED_OUT")"
bed_expect_clean "$BED_LAST_PID"

# 1.1.1.1 gone from remote: the server's SYNs to it are dropped there (no
# forwarding), the SOCKS5 connect runs out of time.
ip -n "$BED_NS_REMOTE" addr del 1.1.1.1/32 dev "${BED_ID}-r"
bed_corvane -- ssh-check
[ "$BED_RC" = 1 ] || { cat "$BED_ERR" >&2; bed_fail "unreachable 1.1.1.1: exit status $BED_RC"; }
endpoint=$(sed -n 's/^SOCKS5 //p' "$BED_OUT")
# (The helper's own connect limit, also 10 s, starts later: its "TTL
# expired" comes after the check's time is up, and is not what is said.)
bed_expect_contains "$BED_ERR" "Error: SOCKS5 connect to 1.1.1.1:80 via $endpoint timed out"
bed_expect_clean "$BED_LAST_PID"

echo "ok"
