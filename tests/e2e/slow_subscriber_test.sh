# A component that subscribes to the daemon's host-name event (category 90)
# and never reads, beside host-name commits until its socket and its queue
# (kept small) are full and 20 more: the copies of the events are the
# subscriber's burden, so it loses them (logged once, shown to the monitors),
# and the daemon is never held or cut off for it: every commit is
# acknowledged and applied.
source "$(dirname "$0")/lib.sh"

PEERS=$SOURCE_DIR/tests/process/hostile_peers.py
export KIV_BUS=$E2E_BUS

start_kivsim --queue-limit 16 --sender-limit 4 --stall-seconds 1
set_config DNSLocalHostname 3-sw0 DNSServer.0.IPAddress 1-127.0.0.2
start_configured_vaskel
python3 "$PEERS" deaf-subscriber >"$E2E_LOGS/deaf.out" 2>&1 &
deaf=$!
e2e_pids+=("$deaf")
wait_for "the deaf subscriber subscribed" grep -q "^subscribed=0" "$E2E_LOGS/deaf.out"
kivctl monitor >"$E2E_LOGS/monitor.out" 2>&1 &
e2e_pids+=($!)
wait_for "the monitor attached" grep -q "is monitoring" "$E2E_LOGS/kivsim.log"

losing() { grep -q "deaf.* does not keep up" "$E2E_LOGS/kivsim.log"; }
n=0
more=20
while [ "$more" -gt 0 ]; do
  n=$((n + 1))
  [ "$n" -le 600 ] || fail "600 commits and the subscriber's queue is not full yet"
  set_config DNSLocalHostname "3-sw$n"
  out=$(kivctl commit 2>&1) || fail "commit $n beside a deaf subscriber: $out"
  expect_eq "commit $n" "vas_kel result=0" "$out"
  losing && more=$((more - 1))
done
expect_eq "the last host name applied" "sw$n" "$(hostname)"
kill -0 "$VASKEL_PID" || fail "the daemon ended"
expect_no_text "$E2E_LOGS/kivsim.log" "cut off vas_kel"
expect_eq "episodes of lost copies logged" 1 \
  "$(grep -c "deaf.* does not keep up" "$E2E_LOGS/kivsim.log")"
wait_for "lost copies shown to the monitor" \
  grep -q "^class=3 code=0 from=0.3.0 .* lost=the subscriber's queue is full" "$E2E_LOGS/monitor.out"
kill "$deaf"
wait_for "the lost copies counted" grep -q "deaf.* lost [0-9]* copies" "$E2E_LOGS/kivsim.log"
echo "deaf subscriber: $(grep -o "lost [0-9]* copies" "$E2E_LOGS/kivsim.log") of $n"

echo PASS
