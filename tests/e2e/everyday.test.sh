#!/usr/bin/env bash
# Everyday use: status and down find the running instances from an empty
# directory without a .env (zero, one, two; default and profile), status -v
# and --json counters while traffic flows, a Ctrl-C from a terminal that
# logs no WARN, accounts whose login shell is fish or tcsh, a key held only
# in the user's agent (and an agent socket that is not the user's), journal
# lines, and a server that never answers.
#
# sudo itself is stood in for as everywhere in the bed: root with
# SUDO_UID/SUDO_GID/SUDO_USER (and SSH_AUTH_SOCK where sudo's env_keep rule
# would keep it), since real sudo reads its rules only from /etc.
source "$CORVANE_SOURCE_DIR/tests/e2e/lib/tunnel.sh"
bed_setup
tun_services
before=$(tun_snapshot)
state="$BED_TMP/state"
empty="$BED_TMP/empty"
mkdir -p "$empty"

# corvane from an empty directory with no CORVANE_HOST and no .env.
bare() { (cd "$empty" && bed__exec_corvane CORVANE_HOST= "$@"); }
bare_run() {
    BED_OUT="$BED_TMP/out.$RANDOM" BED_ERR="$BED_TMP/err.$RANDOM"
    bare "$@" >"$BED_OUT" 2>"$BED_ERR"
    BED_RC=$?
}

# ---- zero instances
bare_run -- status
[ "$BED_RC" = 0 ] && [ "$(cat "$BED_OUT")" = "corvane is not running" ] || bed_fail "status, none: $(cat "$BED_OUT" "$BED_ERR")"
bare_run -- down
[ "$BED_RC" = 0 ] && [ "$(cat "$BED_OUT")" = "corvane is not running" ] || bed_fail "down, none: $(cat "$BED_OUT" "$BED_ERR")"

# ---- one instance (the default): status finds it; -v and --json count the
# traffic that flows now.
tun_up CORVANE_IPV6=off -- || { tun_dump; bed_fail "tunnel did not come up"; }
default_pid=$UP_PID default_err=$UP_ERR
bare_run -- status
[ "$BED_RC" = 0 ] || bed_fail "status exited $BED_RC: $(cat "$BED_ERR")"
[ "$(head -n1 "$BED_OUT" | sed 's/started=[0-9]*/started=N/')" = "pid=$default_pid tun=$TUN_NAME started=N running=true dns=resolv.conf" ] ||
    bed_fail "status first line: $(cat "$BED_OUT")"
bed_expect_contains "$BED_OUT" "  default instance, server $BED_SSH_USER@$BED_SERVER_ADDR port 22, up since "

ip netns exec "$BED_NS_CLIENT" curl -s --max-time 20 --limit-rate 2M -o /dev/null "http://$BED_SERVICE_ADDR:8080/big" &
curl_pid=$!
bed_client dig +short +time=3 +tries=1 svc.bed.test @1.1.1.1 | grep -qx "$BED_SERVICE_ADDR" || bed_fail "no DNS through the tunnel"
sleep 2.5
bare_run -- status --json
kill "$curl_pid" 2>/dev/null
wait "$curl_pid" 2>/dev/null
json="$BED_OUT"
field() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))["instances"]; print(len(d), d[0][sys.argv[2]])' "$json" "$1"; }
[ "$(field state)" = "1 up" ] || bed_fail "json state: $(cat "$json")"
[ "$(field server)" = "1 $BED_SSH_USER@$BED_SERVER_ADDR" ] && [ "$(field port)" = "1 22" ] && [ "$(field mode)" = "1 full" ] ||
    bed_fail "json server: $(cat "$json")"
read -r _ bytes_in <<<"$(field bytes_in)"
read -r _ bytes_out <<<"$(field bytes_out)"
read -r _ tcp <<<"$(field tcp_connections)"
read -r _ udp <<<"$(field udp_flows)"
echo "status --json while a 2 MB/s download runs: bytes_in=$bytes_in bytes_out=$bytes_out tcp=$tcp udp=$udp" >&2
[ "$bytes_in" -gt 1000000 ] || bed_fail "bytes_in $bytes_in after 2.5 s at 2 MB/s"
[ "$bytes_out" -gt 1000 ] || bed_fail "bytes_out $bytes_out"
[ "$tcp" -ge 1 ] || bed_fail "no TCP connection counted during the download"
[ "$udp" -ge 1 ] || bed_fail "no UDP flow counted after the DNS query"
[ "$(field reconnects)" = "1 0" ] && [ "$(field last_loss)" = "1 None" ] || bed_fail "json loss: $(cat "$json")"
bare_run -- status -v
for want in "  state: up" "  server: $BED_SSH_USER@$BED_SERVER_ADDR port 22" "  mode: full" "  uptime: " \
    "  transfer: " "  tcp connections: " "  udp flows: " "  reconnects: 0" "  last loss: none"; do
    bed_expect_contains "$BED_OUT" "$want"
done

# ---- two instances: the default one and the profile "work" (a stand-in
# process named corvane holds its record; its state directory is the
# profile's, under the default one as /run/corvane/work is under
# /run/corvane).
profiles="$BED_TMP/profiles"
install -d -m 0755 "$profiles"
printf 'CORVANE_HOST=x@y\nCORVANE_STATE_DIR=%s/work\nCORVANE_ALLOWED_USERS=%s\n' "$state" "$BED_LOCAL_USER" >"$profiles/work.env"
# (A program named corvane that waits: the helper itself refuses root.)
cp /bin/sleep "$BED_TMP/corvane"
"$BED_TMP/corvane" 300 >/dev/null 2>&1 &
standin=$!
BED_PIDS+=("$standin")
install -d -m 0755 "$state/work"
printf '{"pid": %d, "tun": "cvwork", "started": 5, "dns": null}' "$standin" >"$state/work/state.json"
bare_run -- status
[ "$(grep -c '^pid=' "$BED_OUT")" = 2 ] || bed_fail "status, two: $(cat "$BED_OUT")"
bed_expect_contains "$BED_OUT" "pid=$standin tun=cvwork started=5 running=true dns=off"
bed_expect_contains "$BED_OUT" "  profile work"
bare_run -- down
[ "$BED_RC" = 1 ] || bed_fail "down with two running exited $BED_RC"
bed_expect_contains "$BED_ERR" "2 instances are running; none was stopped"
bed_expect_contains "$BED_ERR" "corvane down --profile work    (pid $standin, tun cvwork)"
kill -0 "$default_pid" && kill -0 "$standin" || bed_fail "down with two stopped one"
# The profile named (the shorthand) stops only its own.
# (The profile names its state directory; the bed's CORVANE_STATE_DIR,
# which would win over it, is taken away.)
(cd "$empty" && CORVANE_BIN=/usr/bin/env bed__exec_corvane CORVANE_HOST= CORVANE_PROFILE_DIR="$profiles" -- \
    -u CORVANE_STATE_DIR "$CORVANE_BIN" down work) >"$BED_TMP/down-work.out" 2>&1
BED_RC=$? BED_OUT="$BED_TMP/down-work.out" BED_ERR="$BED_TMP/down-work.out"
[ "$BED_RC" = 0 ] || bed_fail "down work: $(cat "$BED_ERR")"
bed_expect_contains "$BED_OUT" "stopping pid $standin (tun cvwork)"
for _ in $(seq 1 30); do kill -0 "$standin" 2>/dev/null || break; sleep 0.1; done
kill -0 "$standin" 2>/dev/null && bed_fail "down work left its process"
kill -0 "$default_pid" || bed_fail "down work stopped the default instance"
[ ! -e "$state/work/state.json" ] || bed_fail "down work left its record"
rm -r "$state/work"
# One left: plain down stops it.
bare_run -- down
[ "$BED_RC" = 0 ] || bed_fail "down, one: $(cat "$BED_ERR")"
bed_expect_contains "$BED_OUT" "stopping pid $default_pid (tun $TUN_NAME)"
UP_PID=$default_pid UP_ERR=$default_err
tun_wait 10
tun_expect_rc 0
tun_expect_unchanged "$before" "client state differs after down"

# ---- Ctrl-C from a terminal: only corvane gets the SIGINT, and it tears
# down in order without a WARN (its ssh children used to get it too).
export BED_TMP BED_NS_CLIENT BED_LOCAL_USER BED_SSH_USER BED_SERVER_ADDR CORVANE_BIN TUN_NAME
export -f bed__exec_corvane
pty_log="$BED_TMP/pty.log"
python3 - "$pty_log" <<'PY' || { cat "$pty_log" >&2; bed_fail "Ctrl-C from a terminal"; }
import os, pty, sys, time, select
pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "-c", 'bed__exec_corvane CORVANE_IPV6=off CORVANE_TUN_NAME="$TUN_NAME" -- up'])
out = b""
def read_for(seconds, until=None):
    global out
    end = time.time() + seconds
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return False
            if not chunk:
                return False
            out += chunk
        if until and until in out:
            return True
    return False
ok = read_for(60, b"tunnel is up")
time.sleep(1)
os.write(fd, b"\x03")
read_for(15)
_, status = os.waitpid(pid, 0)
open(sys.argv[1], "wb").write(out)
sys.exit(0 if ok and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else 1)
PY
bed_expect_contains "$pty_log" "SIGINT; shutting down"
bed_expect_lacks "$pty_log" " WARN "
bed_expect_lacks "$pty_log" "ERROR"
tun_expect_unchanged "$before" "client state differs after Ctrl-C"

# ---- a DNS server that the SSH server cannot reach: one WARN, soon after
# "tunnel is up", naming it and the setting that changes it.
tun_up CORVANE_IPV6=off CORVANE_DNS_SERVER=10.77.2.99 -- || { tun_dump; bed_fail "tunnel did not come up"; }
for _ in $(seq 1 60); do grep -q "did not answer" "$UP_ERR" && break; sleep 0.1; done
bed_expect_contains "$UP_ERR" "WARN corvane::dns: DNS server 10.77.2.99 did not answer through the tunnel within 3 s"
bed_expect_contains "$UP_ERR" "CORVANE_DNS_SERVER"
tun_stop
tun_expect_rc 0

# ---- a lost SSH side, rebuilt: status counts the reconnect and names the
# cause of the loss.
tun_up CORVANE_IPV6=off CORVANE_RECONNECT=on -- || { tun_dump; bed_fail "tunnel did not come up"; }
tun_kill_master
for _ in $(seq 1 300); do grep -q "tunnel is up again" "$UP_ERR" && break; sleep 0.1; done
bed_expect_contains "$UP_ERR" "tunnel is up again"
sleep 1.2
bare_run -- status --json
json="$BED_OUT"
[ "$(field state)" = "1 up" ] && [ "$(field reconnects)" = "1 1" ] || bed_fail "json after a reconnect: $(cat "$json")"
field last_loss | grep -q "'cause': 'master exited: signal: 9 (SIGKILL)" || bed_fail "last loss: $(field last_loss)"
tun_stop
tun_expect_rc 0

# ---- login shells fish and tcsh on the server.
for shell in fish tcsh; do
    user="${BED_ID}${shell:0:1}"
    bed_add_ssh_user "$user" "/usr/bin/$shell"
    bed_corvane CORVANE_HOST="$user@$BED_SERVER_ADDR" -- ssh-check
    [ "$BED_RC" = 0 ] || { cat "$BED_ERR" >&2; bed_fail "ssh-check with a $shell login shell"; }
    bed_expect_contains "$BED_OUT" "probe: HTTP/1.1 200 OK"
done

# ---- a key held only in the user's agent.
home=$(bed_home "$BED_LOCAL_USER")
agent="$BED_TMP/agent.$BED_LOCAL_USER"
install -d -m 0700 -o "$BED_LOCAL_USER" "$agent"
runuser -u "$BED_LOCAL_USER" -- ssh-agent -a "$agent/sock" >/dev/null || bed_fail "ssh-agent"
SSH_AUTH_SOCK="$agent/sock" runuser -u "$BED_LOCAL_USER" -- ssh-add -q "$home/.ssh/id_ed25519" || bed_fail "ssh-add"
mv "$home/.ssh/id_ed25519" "$home/.ssh/away"
# Without sudo's env_keep rule no agent arrives: the key is not found, and
# ssh-check says which sudoers line keeps it.
bed_corvane -- ssh-check
[ "$BED_RC" = 1 ] || bed_fail "ssh-check without the agent exited $BED_RC"
bed_expect_contains "$BED_ERR" "Permission denied (publickey)"
bed_expect_contains "$BED_ERR" 'Defaults!/usr/bin/corvane env_keep += "SSH_AUTH_SOCK"'
# With it: the agent's key logs in.
bed_corvane SSH_AUTH_SOCK="$agent/sock" -- ssh-check
[ "$BED_RC" = 0 ] || { cat "$BED_ERR" >&2; bed_fail "ssh-check with the user's agent"; }
bed_expect_lacks "$BED_ERR" "SSH_AUTH_SOCK"
# An agent socket that is not the user's (root's here) is not handed on.
rootagent="$BED_TMP/rootagent"
install -d -m 0755 "$rootagent"
ssh-agent -a "$rootagent/sock" >/dev/null || bed_fail "root's ssh-agent"
chmod 0777 "$rootagent/sock"
bed_corvane SSH_AUTH_SOCK="$rootagent/sock" -- ssh-check
[ "$BED_RC" = 1 ] || bed_fail "ssh-check with root's agent socket exited $BED_RC"
bed_expect_contains "$BED_ERR" "not passing SSH_AUTH_SOCK=\"$rootagent/sock\" to ssh: the socket belongs to uid 0"
SSH_AUTH_SOCK="$rootagent/sock" ssh-agent -k >/dev/null 2>&1
SSH_AUTH_SOCK="$agent/sock" runuser -u "$BED_LOCAL_USER" -- ssh-agent -k >/dev/null 2>&1
pkill -u "$BED_LOCAL_USER" -x ssh-agent 2>/dev/null
mv "$home/.ssh/away" "$home/.ssh/id_ed25519"

# ---- the journal: ssh's reason at the failure's level, no time or level
# word of ours on any line (the helpers' included).
journal="$BED_TMP/journal"
: >"$journal"
js=$(stat -c '%d:%i' "$journal")
(bed__exec_corvane JOURNAL_STREAM="$js" -- ssh-check) >/dev/null 2>>"$journal" || bed_fail "ssh-check under the journal"
bed_expect_contains "$journal" "<6>corvane::helper: "
grep -v '^<[0-7]>corvane' "$journal" >&2 && bed_fail "a line that is not journal-native"
: >"$journal"
(bed__exec_corvane JOURNAL_STREAM="$js" CORVANE_IPV6=off CORVANE_TUN_NAME="$TUN_NAME" \
    CORVANE_SSH_ARGS="-o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=/dev/null" -- up) \
    >/dev/null 2>>"$journal" </dev/null && bed_fail "up with an unknown host key came up"
grep -q '^<3>corvane: ssh master exited before the control socket was ready: exit status: 255: .*Host key verification failed\.$' \
    "$journal" || { cat "$journal" >&2; bed_fail "ssh's reason is not on the ERROR line"; }

# ---- a server that never answers: said within the connect timeout.
bed_server nft -f - <<NFT || bed_fail "nft"
table inet silent {
    chain incoming {
        type filter hook input priority 0;
        tcp dport 2222 drop
    }
}
NFT
bed_corvane CORVANE_PORT=2222 CORVANE_SSH_ARGS="-o BatchMode=yes -o ConnectTimeout=2" -- ssh-check
[ "$BED_RC" = 1 ] || bed_fail "ssh-check to a silent port exited $BED_RC"
bed_expect_contains "$BED_ERR" "Error: cannot reach $BED_SERVER_ADDR:2222 within"
bed_expect_contains "$BED_ERR" "(is the server up and the port open?)"
echo "everyday: ok"
