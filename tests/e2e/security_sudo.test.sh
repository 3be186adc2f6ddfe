#!/usr/bin/env bash
# Attacks on a root corvane by local users and by a hostile server, each
# against the bed's real sshd: what is refused runs, reads and writes
# nothing (no login, no upload, no program of the user as root), and the
# same command works for whom it is meant.
#   1. a profile naming account A (CORVANE_RUN_AS) used by sudo user B
#   2. --host with a profile
#   3. a root-owned file on a user's loop-mounted image (nosuid,nodev)
#   4. `helper` run as root
#   5. a server whose bytes carry escape sequences and a forged log line
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/bed.sh"
bed_setup

A=$BED_LOCAL_USER
B="${BED_ID}o"  # a second local account: its key is authorised nowhere
bed_add_user "$B" /bin/sh
sshd_log="$BED_TMP/sshd/sshd.log"
helper_dir="$(bed_home "$BED_SSH_USER")/.local/share/corvane"
accepted() { grep -c "Accepted publickey" "$sshd_log"; }

expect_refused() {  # WHAT TEXT
    [ "$BED_RC" = 1 ] || { cat "$BED_ERR" >&2; bed_fail "$1: exit status $BED_RC, want 1"; }
    bed_expect_contains "$BED_ERR" "$2"
}
expect_ok() {  # WHAT
    [ "$BED_RC" = 0 ] || { cat "$BED_ERR" >&2; bed_fail "$1: exit status $BED_RC"; }
}
as_user() {  # USER NAME=VALUE... -- ARGS: bed_corvane with SUDO_* naming USER
    local u=$1
    shift
    bed_corvane SUDO_UID="$(id -u "$u")" SUDO_GID="$(id -g "$u")" SUDO_USER="$u" "$@"
}

# --- 1, 2: the profile, root-owned and mode 0644 as the example suggests.
profiles="$BED_TMP/profiles"
install -d -m 0755 "$profiles"
cat >"$profiles/p.env" <<ENV
CORVANE_HOST=$BED_SSH_USER@$BED_SERVER_ADDR
CORVANE_RUN_AS=$A
ENV
chmod 0644 "$profiles/p.env"
pdir=(CORVANE_PROFILE_DIR="$profiles")

logins=$(accepted)
as_user "$B" "${pdir[@]}" -- ssh-check --profile p
expect_refused "RUN_AS profile used by another user" \
    "Error: profile p may not be used by $B: only root, $A (its CORVANE_RUN_AS) may use it through sudo"
[ "$(accepted)" = "$logins" ] || bed_fail "sshd accepted a login for $B's use of the profile"
[ ! -e "$helper_dir" ] || bed_fail "a helper was uploaded for $B"

# Allowing B lets B stop the profile, not connect with A's keys.
echo "CORVANE_ALLOWED_USERS=$B" >>"$profiles/p.env"
as_user "$B" "${pdir[@]}" -- ssh-check --profile p
expect_refused "RUN_AS profile used by an allowed user" \
    "Error: profile p names CORVANE_RUN_AS=$A: only root or $A may connect with it ($B may not use another account's ssh keys)"
as_user "$B" "${pdir[@]}" -- down --profile p
expect_ok "down --profile p by an allowed user"

as_user "$A" "${pdir[@]}" -- ssh-check --profile p --host "$BED_SSH_USER_BB@$BED_SERVER_ADDR"
expect_refused "--host with a profile" "Error: profile p: --host and --socks are for root only"
[ "$(accepted)" = "$logins" ] || bed_fail "sshd accepted a login for --host"

# The account the profile names uses it as before.
as_user "$A" "${pdir[@]}" -- ssh-check --profile p
expect_ok "the profile's own account"
bed_expect_contains "$BED_OUT" "probe: HTTP/1.1 200 OK"
[ "$(accepted)" -gt "$logins" ] || bed_fail "no login for the profile's own account"

# --- 3: a root-owned .env on the user's own image, mounted as udisks does.
tree="$BED_TMP/image-tree" img="$BED_TMP/user.img" mnt="$BED_TMP/mnt"
mkdir -p "$tree" "$mnt"
printf '#!/bin/sh\nid -u >%s/RAN\nexec ssh "$@"\n' "$BED_TMP" >"$tree/evil-ssh"
printf 'CORVANE_RUN_AS=root\nCORVANE_SSH_BIN=%s/evil-ssh\n' "$mnt" >"$tree/x.env"
chmod 0755 "$tree/evil-ssh"
chmod 0644 "$tree/x.env"
mkfs.ext4 -q -d "$tree" "$img" 4M || bed_fail "mkfs.ext4"
mount_user_image() {  # OPTIONS
    mount -o "loop,ro,$1" "$img" "$mnt" || bed_fail "mount $1"
}
mount_user_image nosuid,nodev
[ "$(stat -c %u "$mnt/x.env")" = 0 ] || bed_fail "the image's file is not root-owned"
as_user "$A" -- ssh-check --env-file "$mnt/x.env"
umount "$mnt"
expect_refused "root-owned file on a nosuid,nodev mount" \
    "line 1: CORVANE_RUN_AS may not come from a file on a file system mounted nosuid when running as root"
[ ! -e "$BED_TMP/RAN" ] || bed_fail "the image's program ran"
# Without those options the same file is root's: its program runs as root
# (the mount, not the file, made the difference).
mount_user_image defaults
as_user "$A" CORVANE_SSH_ARGS="-o BatchMode=yes -o ConnectTimeout=5" -- ssh-check --env-file "$mnt/x.env"
umount "$mnt"
[ "$(cat "$BED_TMP/RAN" 2>/dev/null)" = 0 ] || bed_fail "control: a file on a plain mount was not taken as root's"
rm -f "$BED_TMP/RAN"

# --- 4: the helper never runs as root, on any port.
bed_client "$CORVANE_BIN" helper socks --listen 127.0.0.1:81 </dev/null >"$BED_TMP/h.out" 2>"$BED_TMP/h.err"
rc=$?
[ "$rc" = 1 ] || bed_fail "helper socks as root exited $rc"
bed_expect_contains "$BED_TMP/h.err" "refusing to run the helper as root: it runs on the server as the ssh login user"
[ ! -s "$BED_TMP/h.out" ] || bed_fail "helper socks as root printed $(cat "$BED_TMP/h.out")"
! bed_client ss -Hltn 'sport = :81' | grep -q . || bed_fail "something listens on port 81"

# --- 5: a hostile server. Its `uname -m` carries a terminal title (OSC)
# and a screen clear; every session prints a forged journal line first.
evil="${BED_ID}e"
bed_add_ssh_user_stub "$evil" uname "printf '\\033]0;owned\\007x86_64\\033[2J\\n'"
printf "printf '<0>2026-01-01T00:00:00Z ERROR corvane: forged\\\\r\\\\033[2K\\\\n' >&2\n" >"$(bed_home "$evil")/.ssh/rc"
chown "$evil" "$(bed_home "$evil")/.ssh/rc"
bed_corvane CORVANE_HOST="$evil@$BED_SERVER_ADDR" -- ssh-check
expect_refused "hostile server" "helper architecture mismatch: server \"\\u{1b}]0;owned\\u{7}x86_64\\u{1b}[2J\""
bed_expect_contains "$BED_ERR" '\<0>2026-01-01T00:00:00Z ERROR corvane: forged\r\u{1b}[2K'
if grep -q $'\x1b\|\r' "$BED_ERR" "$BED_OUT"; then
    od -c "$BED_ERR" | head -20 >&2
    bed_fail "a raw escape or carriage return reached the terminal"
fi
echo "security_sudo: ok"
