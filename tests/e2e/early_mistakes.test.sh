#!/usr/bin/env bash
# Mistakes that `up` catches before anything changes: each fails with a
# message that says how to fix it, before any ssh process starts (a
# stand-in ssh records every start) and with the client's routes, addresses
# and resolver file as they were. An unknown setting name only warns.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup

# (The stand-in runs as the invoking account.)
install -d -m 1777 "$BED_TMP/calls"
SSH_CALLS="$BED_TMP/calls/ssh"
cat >"$BED_TMP/bin/fake-ssh" <<SH
#!/bin/sh
echo "\$*" >>"$SSH_CALLS"
exit 255
SH
chmod 0755 "$BED_TMP/bin/fake-ssh"

# corvane as the invoking account instead of root.
REAL_BIN=$CORVANE_BIN
cat >"$BED_TMP/bin/as-user" <<SH
#!/bin/sh
exec setpriv --reuid=$(id -u "$BED_LOCAL_USER") --regid=$(id -g "$BED_LOCAL_USER") --clear-groups "$REAL_BIN" "\$@"
SH
chmod 0755 "$BED_TMP/bin/as-user"

printf 'nameserver 10.77.1.2\nsearch bed.test\n' >"$BED_TMP/resolv.conf"
before=$(tun_snapshot)

# NAME=VALUE words, "--", then the text the report must contain.
mistake() {
    local -a vars=()
    while [ "$1" != "--" ]; do
        vars+=("$1")
        shift
    done
    local want=$2
    rm -f "$SSH_CALLS"
    bed_corvane CORVANE_SSH_BIN="$BED_TMP/bin/fake-ssh" CORVANE_TUN_NAME="$TUN_NAME" "${vars[@]}" -- up
    [ "$BED_RC" = 1 ] || { cat "$BED_ERR" >&2; bed_fail "${vars[*]}: exit status $BED_RC, expected 1"; }
    bed_expect_contains "$BED_ERR" "$want"
    [ ! -e "$SSH_CALLS" ] || bed_fail "${vars[*]}: ssh was started: $(cat "$SSH_CALLS")"
    tun_expect_unchanged "$before" "${vars[*]}: the client changed"
}

mistake CORVANE_MODE=split CORVANE_ROUTES=10.77.3.10/16 -- \
    "CORVANE_ROUTES: 10.77.3.10/16 has host bits set; did you mean 10.77.0.0/16?"
mistake CORVANE_EXCLUDE=fd00:1::5/64 -- "CORVANE_EXCLUDE: fd00:1::5/64 has host bits set; did you mean fd00:1::/64?"
mistake CORVANE_MODE=split "CORVANE_ROUTES=10.77.3.0/24;10.77.4.0/24" -- "(expected comma-separated networks"
mistake CORVANE_MODE=ful -- "CORVANE_MODE=ful: unexpected value; expected full or split"
mistake CORVANE_IPV6=yes -- "CORVANE_IPV6=yes: unexpected value; expected auto, on, off or block"
mistake CORVANE_TUN_NAME=corvane-tunnel-1 -- "interface names are at most 15 bytes"
mistake CORVANE_TUN_NAME="${BED_ID}-c" -- "CORVANE_TUN_NAME=${BED_ID}-c: an interface of that name exists and is not a TUN device"
# A persistent TUN that nothing holds is free to use: the bring-up goes on
# (to the stand-in ssh).
bed_client ip tuntap add dev cvfree mode tun
bed_corvane CORVANE_SSH_BIN="$BED_TMP/bin/fake-ssh" CORVANE_TUN_NAME=cvfree -- up
bed_expect_lacks "$BED_ERR" "CORVANE_TUN_NAME"
[ -e "$SSH_CALLS" ] || { cat "$BED_ERR" >&2; bed_fail "a free persistent TUN was refused"; }
bed_client ip tuntap del dev cvfree mode tun
mistake CORVANE_IDENTITY_FILE=/nonexistent/id_ed25519 -- \
    "CORVANE_IDENTITY_FILE=/nonexistent/id_ed25519: No such file or directory (os error 2); ssh would silently try other keys"
# Nothing answers SOCKS5 there (refused), or something that is no SOCKS5
# proxy answers.
mistake CORVANE_SOCKS=127.0.0.1:9 CORVANE_UDP=false CORVANE_DNS_MODE=off -- \
    "CORVANE_SOCKS=127.0.0.1:9 does not answer as a SOCKS5 proxy"
bed_spawn "$BED_NS_CLIENT" "$BED_TMP/notsocks.log" socat TCP-LISTEN:7070,bind=127.0.0.1,reuseaddr,fork \
    SYSTEM:'echo HTTP/1.0 400 Bad'
bed__wait_port "$BED_NS_CLIENT" 127.0.0.1 7070
mistake CORVANE_SOCKS=127.0.0.1:7070 CORVANE_UDP=false CORVANE_DNS_MODE=off -- \
    "CORVANE_SOCKS=127.0.0.1:7070 does not answer as a SOCKS5 proxy"
# A typo in a name warns (and names the setting meant); here the missing
# identity file then ends up.
mistake CORVANE_MOD=split CORVANE_IDENTITY_FILE=/nonexistent/key -- "CORVANE_IDENTITY_FILE=/nonexistent/key"
bed_expect_contains "$BED_ERR" "WARN corvane: unknown setting CORVANE_MOD is ignored; did you mean CORVANE_MODE?"
# Not root: refused before the state file, the TUN or ssh.
CORVANE_BIN="$BED_TMP/bin/as-user" mistake -- \
    "up needs root: it creates a TUN device and changes routes and DNS; run it with sudo"
echo "early_mistakes: ok"
