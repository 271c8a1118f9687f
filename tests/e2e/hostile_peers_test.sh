# The daemon among hostile components (tests/process/hostile_peers.py):
# a flooder that keeps sending while the daemon is stopped does not cost the
# daemon its read request or a store reply, so a commit beside it succeeds
# and the value is applied; a second daemon cannot take the name the first
# holds and exits 1; a component cannot announce the monitor's checkpoint,
# so named keeps running.
source "$(dirname "$0")/lib.sh"

PEERS=$SOURCE_DIR/tests/process/hostile_peers.py
export KIV_BUS=$E2E_BUS

start_kivsim --stall-seconds 2
set_config DNSLocalHostname 3-sw1 DNSServer.0.IPAddress 1-127.0.0.2
start_configured_vaskel
wait_for "named running" named_running
named_before=$(named_pid)

# --- an impostor: a second daemon joins under vas_kel. The instance lock
# would stop it before the bus; to reach the bus it runs in a mount
# namespace of its own, with a lock and a /tmp (its trace) of its own. A
# copy of the daemon runs, since the build folder may itself be under /tmp.
cp "$BUILD_DIR/vaskel" /run/impostor-vaskel
unshare --mount --propagation private bash -c '
  mount -t tmpfs tmpfs /tmp && : >/tmp/lock && mount --bind /tmp/lock /run/vaskel.lock &&
  exec "$@"' impostor /run/impostor-vaskel --bus "$E2E_BUS" --pid-file /run/second-vaskel.pid \
  2>>"$E2E_LOGS/second.log" &
second=$!
e2e_pids+=("$second")
wait_exit "$second"
expect_eq "exit status of a daemon whose name is taken" 1 "$EXIT_STATUS"
expect_ok "the refused insert in kivsim's log" \
  grep -q "insert of vas_kel: the name is held by" "$E2E_LOGS/kivsim.log"
kill -0 "$VASKEL_PID" 2>/dev/null || fail "the impostor ended the daemon"

# --- a component announcing the monitor's checkpoint
python3 "$PEERS" monitor-events >"$E2E_LOGS/events.out" 2>&1 || fail "$(cat "$E2E_LOGS/events.out")"
expect_line "$E2E_LOGS/events.out" "producer=1"
expect_line "$E2E_LOGS/events.out" "announce=not a producer of category 2"
expect_eq "named after a component's checkpoint" "$named_before" "$(named_pid)"

# --- a flooder beside a commit while the daemon is stopped for 4 s
kill -STOP "$VASKEL_PID"
python3 "$PEERS" flood 6 >"$E2E_LOGS/flood.out" 2>&1 &
flooder=$!
e2e_pids+=("$flooder")
sleep 1.5
set_config DNSLocalHostname 3-sw9
kivctl commit --timeout 30 >"$E2E_LOGS/commit.out" 2>&1 &
committer=$!
e2e_pids+=("$committer")
sleep 2.5
kill -CONT "$VASKEL_PID"
wait "$committer" || fail "commit beside a flooder: $(cat "$E2E_LOGS/commit.out")"
expect_eq "commit beside a flooder" "vas_kel result=0" "$(cat "$E2E_LOGS/commit.out")"
expect_eq "host name applied" sw9 "$(hostname)"
wait "$flooder"
expect_line "$E2E_LOGS/flood.out" "cut=yes"
expect_ok "the flooder's cut-off in kivsim's log" grep -q "cut off flooder" "$E2E_LOGS/kivsim.log"
expect_no_text "$E2E_LOGS/kivsim.log" "dropped"

echo PASS
