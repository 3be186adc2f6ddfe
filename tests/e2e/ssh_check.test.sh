#!/usr/bin/env bash
# ssh-check against a real sshd: the whole SSH bring-up (master, helper
# deployment, helper launch, forward, SOCKS5 probe), one HTTP request to
# 1.1.1.1:80 inside the bed, and an orderly shutdown that leaves nothing.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/bed.sh"
bed_setup

helper_dir="$(bed_home "$BED_SSH_USER")/.local/share/corvane"
local_sum=$(sha256sum "$CORVANE_BIN" | cut -d' ' -f1)

# First run on a fresh account: upload into ~/.local/share/corvane/.
bed_corvane -- ssh-check
[ "$BED_RC" = 0 ] || { cat "$BED_ERR" >&2; bed_fail "first ssh-check exited $BED_RC"; }
[ "$(wc -l <"$BED_OUT")" = 2 ] || { cat "$BED_OUT" >&2; bed_fail "ssh-check printed other than two lines"; }
grep -qxE 'SOCKS5 127\.0\.0\.1:[0-9]+' <(sed -n 1p "$BED_OUT") || bed_fail "first line: $(sed -n 1p "$BED_OUT")"
[ "$(sed -n 2p "$BED_OUT")" = "probe: HTTP/1.1 200 OK" ] || bed_fail "second line: $(sed -n 2p "$BED_OUT")"
bed_expect_contains "$BED_ERR" "uploading helper to ~/.local/share/corvane/corvane"
bed_expect_contains "$BED_ERR" "helper uploaded"
port=$(sed -n 's/^SOCKS5 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$BED_OUT")
bed_expect_contains "$BED_ERR" "forward 127.0.0.1:$port -> helper 127.0.0.1:"
bed_expect_clean "$BED_LAST_PID"
[ "$(stat -c '%a %U' "$helper_dir/corvane")" = "700 $BED_SSH_USER" ] ||
    bed_fail "remote helper: $(stat -c '%a %U' "$helper_dir/corvane")"
[ "$(sha256sum "$helper_dir/corvane" | cut -d' ' -f1)" = "$local_sum" ] || bed_fail "remote helper digest differs"
[ ! -e "$helper_dir/corvane.new" ] || bed_fail "temporary upload file left behind"

# Second run: nothing is uploaded.
bed_corvane -- ssh-check
[ "$BED_RC" = 0 ] || { cat "$BED_ERR" >&2; bed_fail "second ssh-check exited $BED_RC"; }
bed_expect_contains "$BED_ERR" "helper is up to date: ~/.local/share/corvane/corvane"
bed_expect_lacks "$BED_ERR" "uploading helper"
bed_expect_clean "$BED_LAST_PID"

# A server that still runs an older helper (here: the same program with
# other bytes, so another digest) gets the new one. The older one is put in
# place as an upgrade would: written beside it and renamed over it (writing
# into the file itself fails with "Text file busy" for as long as a helper
# of the previous run is still on its way out).
bed_expect_server_clean "$BED_SSH_USER"
cp "$CORVANE_BIN" "$helper_dir/corvane.older"
echo "an older build" >>"$helper_dir/corvane.older"
chown "$BED_SSH_USER:" "$helper_dir/corvane.older"
chmod 0700 "$helper_dir/corvane.older"
mv -f "$helper_dir/corvane.older" "$helper_dir/corvane"
bed_corvane -- ssh-check
[ "$BED_RC" = 0 ] || { cat "$BED_ERR" >&2; bed_fail "ssh-check over an older helper exited $BED_RC"; }
bed_expect_contains "$BED_ERR" "uploading helper to ~/.local/share/corvane/corvane"
bed_expect_lacks "$BED_ERR" "helper is up to date"
[ "$(sha256sum "$helper_dir/corvane" | cut -d' ' -f1)" = "$local_sum" ] || bed_fail "the older helper was kept"
bed_expect_clean "$BED_LAST_PID"

# An absolute helper path is used as it stands; a level text that is not a
# plain word reaches the remote shell quoted, so nothing in it runs there.
abs="$(bed_home "$BED_SSH_USER")/opt/bin/corvane-helper"
bed_corvane CORVANE_HELPER_PATH="$abs" "CORVANE_LOG=info;touch injected" -- ssh-check
[ "$BED_RC" = 0 ] || { cat "$BED_ERR" >&2; bed_fail "ssh-check with CORVANE_HELPER_PATH exited $BED_RC"; }
bed_expect_contains "$BED_ERR" "uploading helper to $abs"
[ "$(sha256sum "$abs" | cut -d' ' -f1)" = "$local_sum" ] || bed_fail "helper at $abs differs"
[ -z "$(find "$BED_TMP/home" -name injected)" ] || bed_fail "the level text ran as a command"
bed_expect_clean "$BED_LAST_PID"

# An account whose login shell is busybox sh.
bed_corvane CORVANE_HOST="$BED_SSH_USER_BB@$BED_SERVER_ADDR" -- ssh-check
[ "$BED_RC" = 0 ] || { cat "$BED_ERR" >&2; bed_fail "ssh-check with busybox sh exited $BED_RC"; }
bed_expect_contains "$BED_OUT" "probe: HTTP/1.1 200 OK"
bed_expect_clean "$BED_LAST_PID"

echo "ok"
