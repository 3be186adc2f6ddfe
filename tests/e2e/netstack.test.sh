#!/usr/bin/env bash
# End to end through the user-space stack alone: applications in one
# namespace reach services in another through the TUN, the stack and the
# harness's kernel sockets. IPv4 and IPv6: a 100 MB download with its
# checksum, an upload that half-closes and still gets its answer, 200
# concurrent connections, DNS over UDP, a UDP reply larger than the MTU;
# then transfers with packets lost and reordered between the TUN and the stack.
set -u
NSB_PREFIX=nst$$
. "$CORVANE_SOURCE_DIR/tests/e2e/lib/netstack_bed.sh"
trap nsb_cleanup EXIT

fail=0
check() {  # check NAME EXPECTED ACTUAL
    if [ "$2" == "$3" ]; then
        echo "ok   $1"
    else
        echo "FAIL $1: expected [$2], got [$3]"
        fail=1
    fi
}

nsb_setup || exit 1
nsb_start_nginx || exit 1
nsb_start_dnsmasq || exit 1
www=$NSB_TMP/www
head -c 100000000 /dev/urandom >"$www/big"
head -c 1048576 /dev/urandom >"$www/small"
head -c 20000000 /dev/urandom >"$NSB_TMP/upload"
big_sum=$(sha256sum <"$www/big" | cut -d' ' -f1)
up_sum=$(sha256sum <"$NSB_TMP/upload" | cut -d' ' -f1)

# The upload service answers with the checksum of everything it read, which
# it can only know after the client has half-closed.
nsb_bg ip netns exec "$NSB_R" socat "TCP4-LISTEN:7000,bind=$NSB_REMOTE4,reuseaddr,fork" EXEC:sha256sum
nsb_bg ip netns exec "$NSB_R" socat "TCP6-LISTEN:7000,bind=[$NSB_REMOTE6],reuseaddr,fork" EXEC:sha256sum
nsb_wait_port "$NSB_R" 7000 || exit 1

# Without the stack nothing is reachable from the client namespace.
out=$(nsb_c timeout 3 curl -s -o /dev/null -w '%{http_code}' "http://$NSB_REMOTE4/small")
check "no path without the stack" "000" "$out"

# Without the right to create interfaces the TUN cannot be made.
out=$(nsb_c setpriv --reuid 65534 --regid 65534 --clear-groups --inh-caps=-all \
    "$CORVANE_BUILD_DIR/netstack_harness" --tun "${NSB_PREFIX}x" --addr 10.7.0.1/24 2>&1 | head -1)
check "TUN without permission" "Error: create TUN ${NSB_PREFIX}x" "$out"

NSB_MTU=1400 nsb_start_harness || exit 1
link=$(ip -n "$NSB_C" link show dev "$NSB_TUN")
v4=$(ip -n "$NSB_C" -4 -o addr show dev "$NSB_TUN" | grep -o 'inet [0-9./]*')
check "TUN address, MTU and state" "inet 10.7.0.1/24 mtu 1400 UP" \
    "$v4 $(grep -o 'mtu [0-9]*' <<<"$link") $(grep -o '<[^>]*>' <<<"$link" | grep -o 'UP' | head -1)"

scenarios() {  # scenarios LABEL
    local label=$1 fam host url out flags want rr urls i
    for fam in 4 6; do
        if [ $fam = 4 ]; then host=$NSB_REMOTE4; url=$NSB_REMOTE4; else host=$NSB_REMOTE6; url="[$NSB_REMOTE6]"; fi

        out=$(nsb_c timeout 60 curl -sS -g "http://$url/big" | sha256sum | cut -d' ' -f1)
        check "$label IPv$fam download 100 MB" "$big_sum" "$out"

        out=$(nsb_c timeout 60 socat -t 30 -T 30 - "TCP:$url:7000" <"$NSB_TMP/upload" | cut -d' ' -f1)
        check "$label IPv$fam upload with half-close" "$up_sum" "$out"

        urls=()
        for i in $(seq 200); do urls+=(-o /dev/null "http://$url/small?$i"); done
        out=$(nsb_c timeout 120 curl -sS -g -Z --parallel-immediate --parallel-max 200 \
            -w '%{http_code} %{size_download}\n' "${urls[@]}" 2>/dev/null | sort | uniq -c | sed 's/^ *//')
        check "$label IPv$fam 200 concurrent connections" "200 200 1048576" "$out"

        if [ $fam = 4 ]; then want=10.99.0.7; rr=A; else want=fd99::7; rr=AAAA; fi
        out=$(nsb_c timeout 10 dig +short +notcp +tries=2 +time=2 @"$host" test.corvane $rr)
        check "$label IPv$fam DNS over UDP" "$want" "$out"

        # The six TXT records make about 3 KB: the stack sends it in fragments.
        out=$(nsb_c timeout 10 dig +notcp +ignore +bufsize=4096 +tries=2 +time=2 @"$host" big.corvane TXT |
            grep -c '^big\.corvane\..*IN.TXT')
        flags=$(nsb_c timeout 10 dig +notcp +ignore +bufsize=4096 +tries=2 +time=2 @"$host" big.corvane TXT |
            grep -o 'flags: [a-z ]*' | grep -c ' tc')
        check "$label IPv$fam UDP reply larger than the MTU" "6 0" "$out $flags"
    done
}

scenarios plain

kill -0 "$NSB_HARNESS_PID" 2>/dev/null
check "harness still running" "0" "$?"

# The same with checksum and segmentation offload on the TUN.
nsb_stop_harness
nsb_start_harness --offload || exit 1
scenarios offload

# Loss and reordering between the TUN and the stack, both directions.
head -c 30000000 "$www/big" >"$www/part"
part_sum=$(sha256sum <"$www/part" | cut -d' ' -f1)
lossy() {  # lossy LABEL HARNESS-ARGS...
    nsb_stop_harness
    nsb_start_harness --loss 0.01 --reorder 0.02 "${@:2}" || exit 1
    out=$(nsb_c timeout 120 curl -sS "http://$NSB_REMOTE4/part" | sha256sum | cut -d' ' -f1)
    check "$1 IPv4 download under loss and reordering" "$part_sum" "$out"
    out=$(nsb_c timeout 120 curl -sS -g "http://[$NSB_REMOTE6]/part" | sha256sum | cut -d' ' -f1)
    check "$1 IPv6 download under loss and reordering" "$part_sum" "$out"
    out=$(nsb_c timeout 120 socat -t 30 -T 60 - "TCP:$NSB_REMOTE4:7000" <"$NSB_TMP/upload" | cut -d' ' -f1)
    check "$1 IPv4 upload under loss and reordering" "$up_sum" "$out"
}
lossy plain
lossy offload --offload
if [ $fail != 0 ]; then
    echo "--- harness stderr"
    tail -20 "$NSB_TMP/harness.err"
fi
exit $fail
