#!/usr/bin/env bash
# Each signal that ends `up` in real use (Ctrl-C: SIGINT, a closed terminal:
# SIGHUP, a service manager or kill: SIGTERM) tears the tunnel down fully,
# and in order: DNS is back to how it was before any route is undone, so no
# query ever leaves for the tunnel's DNS server outside the tunnel.
#
# The order is observed by a stand-in `ip` first on corvane's PATH: it notes
# every call with whether the resolver file was back to its original bytes
# at that moment, then runs the real ip.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
before=$(tun_snapshot)

original="$BED_TMP/resolv.conf.original"
cp "$BED_TMP/resolv.conf" "$original"
calls="$BED_TMP/ip.calls"
shim="$BED_TMP/shim"
real_ip=$(command -v ip) || bed_fail "no ip"
mkdir -p "$shim"
cat >"$shim/ip" <<EOF
#!/bin/sh
if cmp -s "$BED_TMP/resolv.conf" "$original"; then dns=original; else dns=changed; fi
printf '%s | dns %s\n' "\$*" "\$dns" >>"$calls"
exec "$real_ip" "\$@"
EOF
chmod 0755 "$shim/ip"
shim_path="PATH=$shim:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

for sig in INT HUP TERM; do
    : >"$calls"
    tun_up CORVANE_IPV6=off "$shim_path" -- || { tun_dump; bed_fail "SIG$sig: tunnel did not come up"; }
    cmp -s "$BED_TMP/resolv.conf" "$original" && bed_fail "SIG$sig: the resolver file was not changed"
    grep -q ' add .* | dns original$' "$calls" || bed_fail "SIG$sig: corvane did not run the stand-in ip"

    kill -"$sig" "$UP_PID"
    tun_wait 15
    tun_expect_rc 0
    bed_expect_contains "$UP_ERR" "SIG$sig; shutting down"
    tun_expect_unchanged "$before" "SIG$sig: client state differs after the tunnel"
    bed_expect_clean "$UP_PID"

    # Teardown order: every route or address removal came after the DNS
    # restore.
    grep -q ' del ' "$calls" || { cat "$calls" >&2; bed_fail "SIG$sig: no removal went through the stand-in ip"; }
    if grep ' del .* | dns changed$' "$calls" >&2; then
        bed_fail "SIG$sig: routes were undone while DNS still pointed at the tunnel"
    fi
done
echo "tunnel_signals: ok"
