#!/usr/bin/env bash
# Profiles as the systemd unit runs them: `up --profile NAME` as root with no
# invoking user (the profile names CORVANE_RUN_AS), with only the unit's
# capability bounding set, under a stand-in journal (JOURNAL_STREAM) and
# notify socket, which must receive READY=1 once the tunnel is up and then
# STOPPING=1; and two profiles up side by side in two client namespaces,
# each with its own TUN and state directory, found by status/down.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services

# A second client namespace, on a link of its own to the router.
ns2="${BED_ID}d"
bed__netns "$ns2"
ip link add "${BED_ID}-d" netns "$ns2" type veth peer name "${BED_ID}-gd" netns "$BED_NS_ROUTER" || bed_fail "veth"
ip -n "$ns2" addr add 10.77.5.1/24 dev "${BED_ID}-d"
ip -n "$BED_NS_ROUTER" addr add 10.77.5.254/24 dev "${BED_ID}-gd"
ip -n "$ns2" link set "${BED_ID}-d" up
ip -n "$BED_NS_ROUTER" link set "${BED_ID}-gd" up
ip -n "$ns2" route add default via 10.77.5.254
ip -n "$BED_NS_SERVER" route add 10.77.5.0/24 via "$BED_ROUTER_INNER"
bed_client_ns() { ip netns exec "$1" "${@:2}"; }
before1=$(tun_snapshot)
before2=$(bed_client_ns "$ns2" ip route show table all | grep -v ' table local ' | sort)

# The profiles, root-owned as in /etc/corvane. The services' state lives
# in the bed, not in /run.
profiles="$BED_TMP/profiles"
install -d -m 0755 "$profiles"
for p in work lab; do
    cat >"$profiles/$p.env" <<ENV
CORVANE_HOST=$BED_SSH_USER@$BED_SERVER_ADDR
CORVANE_RUN_AS=$BED_LOCAL_USER
CORVANE_TUN_NAME=cv$p
CORVANE_STATE_DIR=$BED_TMP/profile-state/$p
CORVANE_IPV6=off
ENV
    chmod 0644 "$profiles/$p.env"
done
echo "CORVANE_DNS_MODE=off" >>"$profiles/lab.env"

# The environment of a unit: root with no invoking user, nothing from the
# bed's defaults that the profile should supply (a set variable, even a
# blank one, is not replaced by the file), a journal on stderr.
service_env=(JOURNAL_STREAM=8:4242 CORVANE_PROFILE_DIR="$profiles")
unset_bed=(-u SUDO_UID -u SUDO_GID -u SUDO_USER -u CORVANE_HOST -u CORVANE_STATE_DIR -u NO_COLOR)
# The unit's CapabilityBoundingSet, as setpriv spells it.
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$CORVANE_SOURCE_DIR/dist/corvane@.service")
[ -n "$caps" ] || bed_fail "no CapabilityBoundingSet in the unit"
bounding="-all$(for c in $caps; do printf ',+%s' "$(echo "${c#CAP_}" | tr 'A-Z' 'a-z')"; done)"

# A stand-in for systemd's notify socket: one line per datagram.
notify_listener() {
    local sock=$1 out=$2
    python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a", buffering=1) as f:
    while True:
        f.write(s.recv(4096).decode() + "\n")
' "$sock" "$out" &
    BED_PIDS+=("$!")
    for _ in $(seq 1 50); do [ -S "$sock" ] && return 0; sleep 0.1; done
    bed_fail "notify listener did not start"
}

# profile_up NS NAME: `up --profile NAME` in namespace NS, as the unit runs
# it; waits for "tunnel is up". Sets P_PID, P_ERR, P_NOTIFY.
profile_up() {
    local ns=$1 name=$2
    P_ERR="$BED_TMP/up-$name.err" P_NOTIFY="$BED_TMP/notify-$name"
    notify_listener "$BED_TMP/notify-$name.sock" "$P_NOTIFY"
    (BED_NS_CLIENT=$ns CORVANE_BIN=/usr/bin/env bed__exec_corvane "${service_env[@]}" \
        NOTIFY_SOCKET="$BED_TMP/notify-$name.sock" -- "${unset_bed[@]}" /usr/bin/setpriv \
        --bounding-set="$bounding" --inh-caps=-all --no-new-privs "$CORVANE_BIN" up --profile "$name") \
        >/dev/null 2>"$P_ERR" </dev/null &
    P_PID=$!
    BED_PIDS+=("$P_PID")  # stopped by the teardown if the test ends early
    for _ in $(seq 1 600); do
        grep -q "tunnel is up" "$P_ERR" && return 0
        kill -0 "$P_PID" 2>/dev/null || break
        sleep 0.1
    done
    cat "$P_ERR" >&2
    bed_fail "profile $name did not come up"
}

# The notifications arrive in order: READY=1 only after "tunnel is up".
profile_up "$BED_NS_CLIENT" work
work_pid=$P_PID work_err=$P_ERR work_notify=$P_NOTIFY
for _ in $(seq 1 20); do [ -s "$work_notify" ] && break; sleep 0.1; done
[ "$(cat "$work_notify")" = "READY=1" ] || bed_fail "notify socket got '$(cat "$work_notify")', want READY=1"
# No line carries colour under the journal, the helpers' included.
bed_expect_contains "$work_err" "corvane::helper"
bed_expect_lacks "$work_err" $'\x1b'

profile_up "$ns2" lab
lab_pid=$P_PID lab_err=$P_ERR lab_notify=$P_NOTIFY

# Both carry traffic, each through its own TUN.
tun_curl "http://$BED_SERVICE_ADDR:8080/small" | grep -q "small file" || bed_fail "work: no traffic"
bed_client_ns "$ns2" curl -sS --max-time 20 "http://$BED_SERVICE_ADDR:8080/small" | grep -q "small file" ||
    bed_fail "lab: no traffic"
bed_client ip link show cvwork >/dev/null || bed_fail "no TUN cvwork"
bed_client_ns "$ns2" ip link show cvlab >/dev/null || bed_fail "no TUN cvlab"

# status/down --profile act on that profile's own state.
status_of() {
    (BED_NS_CLIENT=$1 CORVANE_BIN=/usr/bin/env bed__exec_corvane "${service_env[@]}" -- "${unset_bed[@]}" \
        "$CORVANE_BIN" status --profile "$2") 2>&1
}
status_of "$BED_NS_CLIENT" work | grep -q "pid=$work_pid tun=cvwork .* running=true dns=resolv.conf" ||
    bed_fail "status --profile work: $(status_of "$BED_NS_CLIENT" work)"
status_of "$ns2" lab | grep -q "pid=$lab_pid tun=cvlab .* running=true dns=off" ||
    bed_fail "status --profile lab: $(status_of "$ns2" lab)"
out=$(status_of "$BED_NS_CLIENT" nope)
[ "$out" = "Error: unknown profile nope (no $profiles/nope.env); profiles: lab, work" ] ||
    bed_fail "unknown profile: $out"

# Under sudo the profile is read as the invoking user: a profile only root
# can read is refused, not read by root for them.
bed_corvane CORVANE_PROFILE_DIR="$profiles" -- status --profile work
[ "$BED_RC" = 0 ] || { cat "$BED_ERR" >&2; bed_fail "status --profile work under sudo"; }
cp "$profiles/work.env" "$profiles/secret.env"
chmod 0600 "$profiles/secret.env"
bed_corvane CORVANE_PROFILE_DIR="$profiles" -- status --profile secret
[ "$BED_RC" = 1 ] || bed_fail "a root-only profile was read under sudo"
bed_expect_contains "$BED_ERR" "load $profiles/secret.env"
rm "$profiles/secret.env"

# SIGTERM (the unit's KillSignal): STOPPING=1 follows READY=1, and the
# teardown leaves the namespace as it was.
kill -TERM "$work_pid"
bed_wait_pid "$work_pid" 30 "$work_err" "the work profile's up after SIGTERM"
rc=$BED_WAIT_RC
[ "$rc" = 0 ] || { cat "$work_err" >&2; bed_fail "work exited $rc"; }
[ "$(cat "$work_notify")" = $'READY=1\nSTOPPING=1' ] || bed_fail "notifications: $(cat "$work_notify")"
tun_expect_unchanged "$before1" "client namespace differs after the work profile"
[ -z "$(ls -A "$BED_TMP/profile-state/work" | grep -vx resolv.conf.bak)" ] || bed_fail "work left its state file"
# (lab's ssh processes run as the same account, so only work's are counted.)
left=$(pgrep -a -u "$BED_LOCAL_USER" -f "/run/corvane/$work_pid/" || true)
[ -z "$left" ] || bed_fail "work left processes: $left"
[ ! -e "/run/corvane/$work_pid" ] || bed_fail "work left its control directory"

# The other profile is still up; `down --profile lab` stops it.
bed_client_ns "$ns2" curl -sS --max-time 20 "http://$BED_SERVICE_ADDR:8080/small" | grep -q "small file" ||
    bed_fail "lab lost its traffic when work stopped"
(BED_NS_CLIENT=$ns2 CORVANE_BIN=/usr/bin/env bed__exec_corvane "${service_env[@]}" -- "${unset_bed[@]}" \
    "$CORVANE_BIN" down --profile lab) >"$BED_TMP/down.out" 2>&1 ||
    { cat "$BED_TMP/down.out" >&2; bed_fail "down --profile lab"; }
bed_expect_contains "$BED_TMP/down.out" "stopping pid $lab_pid (tun cvlab)"
bed_wait_pid "$lab_pid" 30 "$lab_err" "the lab profile's up after down"
[ "$(cat "$lab_notify")" = $'READY=1\nSTOPPING=1' ] || bed_fail "lab notifications: $(cat "$lab_notify")"
[ "$before2" = "$(bed_client_ns "$ns2" ip route show table all | grep -v ' table local ' | sort)" ] ||
    bed_fail "second namespace differs after down"
bed_expect_clean "$lab_pid"
echo "profiles: ok"
