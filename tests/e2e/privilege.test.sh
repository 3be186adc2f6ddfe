#!/usr/bin/env bash
# corvane as root acting for an ordinary user (the bed's SUDO_* account):
# what that user's own files may choose, end to end. Each attack proves that
# nothing ran, and the same setting from a root-owned file still works.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/bed.sh"
bed_setup

lu=$BED_LOCAL_USER
lh=$(bed_home "$lu")
sh_home=$(bed_home "$BED_SSH_USER")
work="$BED_TMP/work"

expect_ok() {  # WHAT
    [ "$BED_RC" = 0 ] || { cat "$BED_ERR" >&2; bed_fail "$1: exit status $BED_RC"; }
    bed_expect_clean "$BED_LAST_PID"
}
expect_error() {  # WHAT TEXT
    [ "$BED_RC" = 1 ] || { cat "$BED_ERR" >&2; bed_fail "$1: exit status $BED_RC"; }
    bed_expect_contains "$BED_ERR" "$2"
}

# A user's ./.env may not choose as whom ssh runs; its ssh program never runs.
printf '#!/bin/sh\ntouch %s/RAN\nexec ssh "$@"\n' "$BED_TMP" >"$work/evil-ssh"
chmod 0755 "$work/evil-ssh"
printf 'CORVANE_RUN_AS=root\nCORVANE_SSH_BIN=%s/evil-ssh\n' "$work" >"$work/.env"
chown "$lu:$lu" "$work/.env"
bed_corvane -- ssh-check
expect_error "CORVANE_RUN_AS from a user file" \
    "Error: load ./.env"
bed_expect_contains "$BED_ERR" "line 1: CORVANE_RUN_AS may not come from a file owned by uid $(id -u "$lu") when running as root"
[ ! -e "$BED_TMP/RAN" ] || bed_fail "the user's ssh program ran"
rm -f "$work/.env"

# sudo leaves HOME at root's: the user's own ~/.config/corvane/.env is read,
# and the helper path it names (with a space and ";") is used literally.
install -d -o "$lu" -g "$lu" "$lh/.config" "$lh/.config/corvane"
odd='~/odd dir;touch INJECTED/corvane'
printf "CORVANE_HELPER_PATH='%s'\n" "$odd" >"$lh/.config/corvane/.env"
chown "$lu:$lu" "$lh/.config/corvane/.env"
bed_corvane -- ssh-check
expect_ok "home .env of the invoking user"
[ -f "$sh_home/odd dir;touch INJECTED/corvane" ] || bed_fail "helper not at the literal path"
[ ! -e "$sh_home/INJECTED" ] || bed_fail "the helper path ran a command on the server"

# The helper file made group-writable on the server (another server user
# could swap it): up to date by its digest, but the exec check refuses it.
chmod g+w "$sh_home/odd dir;touch INJECTED/corvane"
bed_corvane -- ssh-check
expect_error "group-writable helper" "Error: helper exited before LISTEN"
bed_expect_contains "$BED_ERR" "ERROR corvane::helper: refusing to run $sh_home/odd dir;touch INJECTED/corvane: not a regular file owned by $BED_SSH_USER that group and others cannot write"
bed_expect_clean "$BED_LAST_PID"
rm -f "$lh/.config/corvane/.env"

# The same kind of setting from a file only root can change is taken.
echo 'CORVANE_HELPER_PATH=~/.local/share/corvane/from-root-file' >"$work/.env"
chmod 0644 "$work/.env"
bed_corvane -- ssh-check
expect_ok "root-owned ./.env"
[ -f "$sh_home/.local/share/corvane/from-root-file" ] || bed_fail "root-owned .env not used"
rm -f "$work/.env"

# A server whose `uname -m` answers without end: the bounded output ends the
# bring-up with an error (it grew the client without limit before).
yes_user="${BED_ID}y"
bed_add_ssh_user_stub "$yes_user" uname 'exec yes'
bed_corvane CORVANE_HOST="$yes_user@$BED_SERVER_ADDR" -- ssh-check
expect_error "endless uname" "the server's helper report is longer than 8192 bytes"
bed_expect_clean "$BED_LAST_PID"

# A host that ssh would take for an option.
bed_corvane CORVANE_HOST="-oProxyCommand=touch $BED_TMP/RAN" -- ssh-check
expect_error "host beginning with -" "Error: CORVANE_HOST must not begin with '-'"
[ ! -e "$BED_TMP/RAN" ] || bed_fail "the host ran a command"

# A state directory the user owns: up and down refuse it before anything.
install -d -o "$lu" -g "$lu" "$BED_TMP/userstate"
printf '{"pid": 1, "tun": "x", "started": 1, "dns": null}' >"$BED_TMP/userstate/state.json"
for cmd in up down; do
    # (An `up` that got past the refusal would run until stopped.)
    BED_CORVANE_LIMIT=30 bed_corvane CORVANE_STATE_DIR="$BED_TMP/userstate" -- $cmd
    expect_error "user-owned state directory ($cmd)" \
        "state directory $BED_TMP/userstate: $BED_TMP/userstate is owned by uid $(id -u "$lu")"
    bed_expect_lacks "$BED_ERR" "starting ssh master"
    bed_expect_lacks "$BED_OUT" "stopping pid"
done
[ -f "$BED_TMP/userstate/state.json" ] || bed_fail "state file touched"

echo "ok"
