# Lookups from other components: requests that arrive during a configuration
# read wait for its end and are answered after the acknowledgement (each as
# its own resolution ends); an unresolvable name, and a run of them, which
# the application log takes only a few of; named not running.
source "$(dirname "$0")/lib.sh"

start_upstream
start_kivsim
set_config DNSServer.0.IPAddress 1-127.0.0.2 DNSServer.1.IPAddress 2-fd00::53
start_configured_vaskel
wait_for "named running" named_running

kivctl monitor >"$E2E_LOGS/monitor.log" 2>&1 &
e2e_pids+=($!)
wait_for "kivctl monitoring the bus" grep -q "is monitoring the bus" "$E2E_LOGS/kivsim.log"

# frames PATTERN: how many different frames matching PATTERN the monitor has
# shown. It shows a frame between two components both as it arrives and as
# it is passed on; lookups from different kivctl processes differ in their
# sender, and read requests in nothing, so those are counted as shown.
frames() { grep "$1" "$E2E_LOGS/monitor.log" | sort -u | wc -l; }
read_requests() { grep -c "^class=105 code=96 " "$E2E_LOGS/monitor.log"; }
at_least() { [ "$("$1" "${@:3}")" -ge "$2" ]; }

# during_read NAME...: with the daemon stopped, queues a read request and
# then one lookup per NAME (ids 1, 2, ...) in its socket, each after the
# previous one is on its way; lets the daemon go on and waits for the
# answers, left in $E2E_LOGS/lookup.ID.
during_read() {
  local reads lookups id=0 name pids=()
  reads=$(read_requests)
  lookups=$(frames "^class=113 code=1 ")
  kill -STOP "$VASKEL_PID"
  kivctl commit >"$E2E_LOGS/commit.out" 2>&1 &
  pids+=($!)
  e2e_pids+=($!)
  wait_for "the read request sent" at_least read_requests $((reads + 1))
  for name in "$@"; do
    id=$((id + 1))
    kivctl lookup "$name" --id "$id" >"$E2E_LOGS/lookup.$id" 2>"$E2E_LOGS/lookup.$id.err" &
    pids+=($!)
    e2e_pids+=($!)
    wait_for "lookup $id sent" at_least frames $((lookups + id)) "^class=113 code=1 "
  done
  kill -CONT "$VASKEL_PID"
  wait_exit "${pids[0]}"
  [ "$EXIT_STATUS" = 0 ] || fail "kivctl commit ended with $EXIT_STATUS: $(cat "$E2E_LOGS"/commit.out)"
  for pid in "${pids[@]:1}"; do
    wait_exit "$pid"
    # 3: answered, with a result that is not 0
    [ "$EXIT_STATUS" = 0 ] || [ "$EXIT_STATUS" = 3 ] ||
      fail "kivctl lookup ended with $EXIT_STATUS: $(cat "$E2E_LOGS"/lookup.*)"
  done
  expect_eq "commit" "vas_kel result=0" "$(cat "$E2E_LOGS/commit.out")"
}

# The three requests are answered after the acknowledgement.
during_read www.lab. v4.lab. v6.lab.
expect_eq "the trace after the acknowledgement" \
  "sent conf_read_ack
lookup request for v4.lab. (id 2, hints no) returned 1 addresses
lookup request for v6.lab. (id 3, hints no) returned 1 addresses
lookup request for www.lab. (id 1, hints no) returned 2 addresses" \
  "$(trace_texts | grep -A3 -Fx "sent conf_read_ack" | tail -n 4 | { read -r ack; echo "$ack"; LC_ALL=C sort; })"
expect_eq "lookup 1" $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' \
  "$(head -1 "$E2E_LOGS/lookup.1"; tail -n +2 "$E2E_LOGS/lookup.1" | sort)"
expect_eq "lookup 2" $'result=0 count=1\n2 2 17 192.0.2.11' "$(cat "$E2E_LOGS/lookup.2")"
expect_eq "lookup 3" $'result=0 count=1\n10 2 17 2001:db8::12' "$(cat "$E2E_LOGS/lookup.3")"

# An unresolvable name: getaddrinfo's EAI_NONAME, logged and traced.
expect_lookup "result=-2 count=0" nosuch.lab. --id 42
expect_eq "application log" \
  'from=vas_kel severity=4 id=0x84000097 args=-1,-1,-1,-1 facility=8 text=DNS lookup for "nosuch.lab." failed' \
  "$(kivctl applog)"
expect_eq "the trace of the failed lookup" \
  'do_lookup: DNS lookup for "nosuch.lab." failed (getaddrinfo returned -2)
lookup request for nosuch.lab. (id 42, hints no) returned 0 addresses' "$(trace_texts | tail -n 2)"

# A run of failed lookups: the application log takes the first few of a
# minute (one record at its end sums up the rest), the trace every one.
for i in 1 2 3 4 5 6 7 8; do
  expect_lookup "result=-2 count=0" "nosuch$i.lab."
done
expect_eq "failed lookups in the application log" \
  "$(for name in nosuch nosuch1 nosuch2 nosuch3 nosuch4; do
    echo "from=vas_kel severity=4 id=0x84000097 args=-1,-1,-1,-1 facility=8 text=DNS lookup for \"$name.lab.\" failed"
  done)" "$(kivctl applog)"
expect_eq "failed lookups in the trace" 9 "$(trace_texts | grep -c '^do_lookup: DNS lookup for')"

# A request queued during a read that stops named is answered as named not
# running; so is one after it.
set_config DNSClientEnable False
during_read www.lab.
expect_eq "lookup during the read that stopped named" "result=-1 count=0" "$(cat "$E2E_LOGS/lookup.1")"
expect_lookup "result=-1 count=0" www.lab.

echo PASS
