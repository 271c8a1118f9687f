#!/bin/bash
# kivsim against hostile peers (tests/process/hostile_peers.py): a flooder
# beside a commit to a slow component, an impostor, a component that would
# announce the monitor's events, administration requests on the bus socket,
# and more connections than kivsim has descriptors.
set -u

KIVSIM=${BUILD_DIR:-}/kivsim
KIVCTL=${BUILD_DIR:-}/kivctl
PEERS=$(dirname "$0")/hostile_peers.py
[ -x "$KIVSIM" ] && [ -x "$KIVCTL" ] || { echo "kivsim or kivctl not built"; exit 77; }
command -v python3 >/dev/null || { echo "python3 missing"; exit 77; }

source "$(dirname "$0")/../support/process_lib.sh"

expect_eq() { [ "$2" = "$3" ] || fail "$1: expected '$2', found '$3'"; }
figure() { sed -n "s/^$2=//p" "$tmp/$1.log" | tail -n 1; }
peer() { python3 "$PEERS" "$@"; }
# Started in the background with `peer_bg LOG ARGS...`: $! is python's own PID.
peer_bg() {
  local log=$1
  shift
  python3 "$PEERS" "$@" >"$tmp/$log.log" 2>&1 &
}

export KIV_BUS=$tmp/run/bus
"$KIVSIM" --db "$tmp/store.db" --stall-seconds 2 2>"$tmp/sim.log" &
pids+=($!)
until_ok "kivsim listening" "$KIVCTL" config list
expect_eq "mode of the administration socket" 600 "$(stat -c %a "$tmp/run/admin")"

SLOW_SECONDS=5 peer_bg daemon slow-daemon
daemon=$!
pids+=($daemon)
until_ok "the stand-in applied its first configuration" grep -q "^applied=" "$tmp/daemon.log"
"$KIVCTL" monitor >"$tmp/monitor.log" 2>&1 &
pids+=($!)
until_ok "monitor attached" grep -q "is monitoring" "$tmp/sim.log"

# --- a flooder beside a commit: the stand-in stops reading for 5 s on the
# flooder's lookup; the commit's read request and the 16 store replies all
# reach it, the flooder is held and then cut off, nothing is dropped.
peer_bg flood flood 8
flooder=$!
until_ok "the stand-in stalled" grep -q "slow lookup" "$tmp/daemon.log"
# The commit comes once the stand-in's socket is surely full.
sleep 1.5
"$KIVCTL" config set Global.Network.DNSServer.0.IPAddress 1-192.0.2.99 || fail "config set"
out=$("$KIVCTL" commit --timeout 30 2>&1) || fail "commit beside a flooder: $out"
expect_eq "commit beside a flooder" "vas_kel result=0" "$out"
expect_eq "value applied" "Oper.System.DNSServerList=1-192.0.2.99" \
  "$("$KIVCTL" oper Oper.System.DNSServerList)"
wait "$flooder"
expect_eq "flooder cut off" yes "$(figure flood cut)"
grep -q "cut off flooder .*held over its share" "$tmp/sim.log" || fail "the cut-off is not logged"
expect_eq "cut-off log lines" 1 "$(grep -c "cut off flooder" "$tmp/sim.log")"
grep -q "^disconnected=1\.[0-9]*\.0 reason=held over its share" "$tmp/monitor.log" ||
  fail "the monitor did not show the cut-off"
! grep -q "dropped" "$tmp/sim.log" || fail "kivsim dropped frames: $(grep dropped "$tmp/sim.log" | head -3)"
kill "$daemon"
wait "$daemon"
junk=$(figure daemon junk)
sent=$(figure flood sent)
echo "flood: the flooder sent $sent frames ($(figure flood send_would_block) sends would block)," \
  "the stand-in received $junk; the rest were in the flooder's socket when it was cut off"
[ "$junk" -gt 0 ] && [ "$junk" -le "$sent" ] || fail "the stand-in received $junk of $sent"

# --- names and roles
SLOW_SECONDS=0 peer_bg daemon2 slow-daemon
pids+=($!)
until_ok "a new stand-in joined" grep -q "^applied=" "$tmp/daemon2.log"

# --- lookups from 5 components as fast as kivsim takes them, each reading
# its replies, at a stand-in that answers with blocking sends: the askers
# fill its queue, yet its answers are never held, so it never waits for
# good on a socket kivsim does not read and still answers afterwards.
flooders=()
for n in 1 2 3 4 5; do
  peer_bg lookups$n lookup-flood 3 flood.test
  flooders+=($!)
done
pids+=("${flooders[@]}")
wait "${flooders[@]}"
total=0
for n in 1 2 3 4 5; do
  expect_eq "lookup flooder $n cut off" no "$(figure lookups$n cut)"
  replies=$(figure lookups$n replies)
  [ "${replies:-0}" -gt 0 ] || fail "lookup flooder $n got no replies"
  total=$((total + replies))
done
echo "lookup flood: 5 components got $total replies in 3 s"
out=$("$KIVCTL" lookup --timeout 5 after.flood.test 2>"$tmp/lookup.log")
expect_eq "a lookup after the flood" "result=-2 count=0" "$out"
# --- a subscriber that never reads: the copies of the events announced to
# it are its own burden; once its queue is full it loses them, which kivsim
# logs once per episode and shows the monitor copy by copy, and the
# announcer is never held or cut off for it.
peer_bg deaf deaf-subscriber
deaf=$!
pids+=($deaf)
until_ok "the deaf subscriber subscribed" grep -q "^subscribed=0" "$tmp/deaf.log"
peer announce 1000 >"$tmp/announcer.log" 2>&1 || fail "announce: $(cat "$tmp/announcer.log")"
expect_eq "events announced" 1000 "$(figure announcer announced)"
expect_eq "the announcer still served" yes "$(figure announcer alive)"
! grep -q "cut off announcer" "$tmp/sim.log" || fail "the announcer was cut off for a deaf subscriber"
expect_eq "episodes of lost copies logged" 1 "$(grep -c "does not keep up" "$tmp/sim.log")"
# A monitor that starts now, not behind on the floods above, sees each copy
# lost while the subscriber's queue stays full.
"$KIVCTL" monitor >"$tmp/monitor2.log" 2>&1 &
pids+=($!)
count_is() { [ "$(grep -c -- "$2" "$3")" = "$1" ]; }
until_ok "second monitor attached" count_is 2 "is monitoring" "$tmp/sim.log"
peer announce 3 >"$tmp/announcer.log" 2>&1 || fail "announce: $(cat "$tmp/announcer.log")"
until_ok "the monitor shown lost copies" \
  count_is 3 "^class=3 .* lost=the subscriber's queue is full" "$tmp/monitor2.log"
kill "$deaf"
until_ok "the lost copies counted" grep -q "deaf.* lost [0-9]* copies of announced events" "$tmp/sim.log"
echo "deaf subscriber: $(grep -o "lost [0-9]* copies" "$tmp/sim.log") of 1003"

peer insert vas_kel >"$tmp/impostor.log" 2>&1 || fail "impostor: $(cat "$tmp/impostor.log")"
expect_eq "insert of a name in use" 1 "$(figure impostor insert)"
grep -q "refused class 0 code 1 .*insert of vas_kel: the name is held by" "$tmp/sim.log" ||
  fail "the refused insert is not logged"
grep -q "refused=insert of vas_kel" "$tmp/monitor.log" || fail "the monitor did not show the refused insert"

peer monitor-events >"$tmp/events.log" 2>&1 || fail "monitor-events: $(cat "$tmp/events.log")"
expect_eq "producer of category 2" 1 "$(figure events producer)"
expect_eq "announcement of category 2" "not a producer of category 2" "$(figure events announce)"
! "$KIVCTL" events 2 >/dev/null 2>&1 || fail "a component's checkpoint event was kept"

peer admin-over-bus >"$tmp/adminbus.log" 2>&1 || fail "admin-over-bus: $(cat "$tmp/adminbus.log")"
for request in config_set commit monitor checkpoint; do
  expect_eq "$request on the bus socket" \
    "10 administration requests are taken only on the administration socket" \
    "$(figure adminbus $request)"
done
expect_eq "configuration after refused requests" "Global.Network.DNSServers=1" \
  "$("$KIVCTL" config get Global.Network.DNSServers)"

# --- reserved names, while no one holds them: only root or the user given
# with --names-user may take the daemon's name and the platform's own;
# another user's insert is refused and logged. Rows: NAMES USER | USER |
# NAME | INSERT STATUS (needs root to act as other users).
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && [ -x /usr/bin/python3 ]; then
  chmod 711 "$tmp"  # the other users reach the sockets below it
  for names_user in - nobody; do
    args=()
    [ "$names_user" = - ] || args=(--names-user "$names_user")
    "$KIVSIM" --bus "$tmp/names-$names_user/bus" --db "$tmp/names.db" "${args[@]}" \
      2>"$tmp/names-$names_user.log" &
    pids+=($!)
    until_ok "kivsim with names user $names_user" \
      "$KIVCTL" --bus "$tmp/names-$names_user/bus" config list
  done
  while IFS='|' read -r names_user user name want; do
    names_user=${names_user// /} user=${user// /} name=${name// /} want=${want// /}
    # Debian's python3, which any user may run.
    KIV_BUS=$tmp/names-$names_user/bus setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
      /usr/bin/python3 "$PEERS" insert "$name" >"$tmp/insert.log" 2>&1 ||
      fail "insert of $name as $user: $(cat "$tmp/insert.log")"
    expect_eq "insert of $name as $user (names user $names_user)" "$want" "$(figure insert insert)"
    if [ "$want" != 0 ]; then
      grep -q "insert of $name: reserved for uid 0.*, not $(id -u "$user")" \
        "$tmp/names-$names_user.log" || fail "the refusal of $name to $user is not logged"
    fi
  done <<'ROWS'
-      | root   | vas_kel     | 0
-      | nobody | vas_kel     | 1
-      | nobody | kivsim      | 1
-      | nobody | kivctl      | 1
-      | nobody | kivctl.4242 | 0
-      | nobody | sw_agent    | 0
nobody | nobody | vas_kel     | 0
nobody | root   | vas_kel     | 0
nobody | daemon | vas_kel     | 1
ROWS
else
  echo "SKIP: reserved names for other users (not root, or no setpriv)"
fi

# --- more connections than descriptors: no spin, one log line per episode
"$KIVSIM" --bus "$tmp/run2/bus" --db "$tmp/store2.db" 2>"$tmp/sim2.log" &
sim2=$!
pids+=($sim2)
until_ok "second kivsim listening" "$KIVCTL" --bus "$tmp/run2/bus" config list
prlimit --pid "$sim2" --nofile=32:32 || fail "cannot lower kivsim's descriptor limit"
KIV_BUS=$tmp/run2/bus peer_bg hog hog 60
hog=$!
pids+=($hog)
until_ok "hog connected" grep -q "^connections=" "$tmp/hog.log"
until_ok "exhaustion logged" grep -q "cannot accept" "$tmp/sim2.log"
ticks() { awk '{print $14 + $15}' "/proc/$sim2/stat"; }
before=$(ticks)
size_before=$(stat -c %s "$tmp/sim2.log")
sleep 3
used=$(($(ticks) - before))
grown=$(($(stat -c %s "$tmp/sim2.log") - size_before))
echo "descriptor exhaustion: kivsim used $used clock ticks of CPU in 3 s; its log grew $grown bytes"
[ "$used" -le 30 ] || fail "kivsim spins while out of descriptors: $used ticks in 3 s"
[ "$grown" -le 200 ] || fail "kivsim's log grew $grown bytes in 3 s"
expect_eq "exhaustion log lines" 1 "$(grep -c "cannot accept" "$tmp/sim2.log")"
kill "$hog"
wait "$hog"
until_ok "the end of the episode logged" grep -q "accepting again" "$tmp/sim2.log"
"$KIVCTL" --bus "$tmp/run2/bus" config get Global.Network.DNSServers >/dev/null ||
  fail "kivsim does not serve after the episode"

echo "PASS"
