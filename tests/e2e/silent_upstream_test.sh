# A dead upstream name server: it takes every query and never answers. Slow
# lookups outstanding hold nobody but their own requesters: a name from the
# hosts file is answered at once, a commit is acknowledged at once, a
# requester's time-out ends its own wait, a component that floods the daemon
# with slow names is refused beyond its share and leaves resolver threads to
# the others, and every slow request is answered exactly once when its
# resolution ends.
source "$(dirname "$0")/lib.sh"

# The silent server on 127.0.0.3: reads every query, answers nothing.
"$SOURCE_DIR/scripts/silent-dns" 127.0.0.3 >"$E2E_LOGS/silent.log" 2>&1 &
e2e_pids+=($!)
wait_for "the silent server listening" grep -q listening "$E2E_LOGS/silent.log"
echo "192.0.2.99 fast.local" >>/etc/hosts

start_kivsim
set_config DNSServer.0.IPAddress 1-127.0.0.3
start_configured_vaskel
wait_for "named running" named_running

# Three slow names (ids 1-3) outstanding, each asked with a time-out long
# enough to see its resolution end.
slow_pids=()
for id in 1 2 3; do
  kivctl lookup "slow$id.lab." --id "$id" --timeout 120 >"$E2E_LOGS/slow.$id" 2>&1 &
  slow_pids+=($!)
  e2e_pids+=($!)
done
silent_has() { grep -qx "query $1" "$E2E_LOGS/silent.log"; }
for id in 1 2 3; do
  wait_for "slow$id.lab. asked of the silent server" silent_has "slow$id.lab."
done

# Each of these fails if its answer takes longer than its time-out.
expect_lookup $'result=0 count=1\n2 2 17 192.0.2.99' fast.local --timeout 2
out=$(kivctl commit --timeout 2 2>&1) || fail "kivctl commit with slow lookups outstanding: $out"
expect_eq "commit with slow lookups outstanding" "vas_kel result=0" "$out"
expect_lookup $'result=0 count=1\n2 2 17 192.0.2.99' fast.local --timeout 2

# A requester's own time-out ends its wait, whatever the daemon does.
status=0
kivctl lookup slow4.lab. --id 4 --timeout 1 >/dev/null 2>"$E2E_LOGS/slow.4" || status=$?
expect_eq "kivctl lookup --timeout 1 of a slow name" "1" "$status"
grep -q "no reply from vas_kel: no answer within 1 s" "$E2E_LOGS/slow.4" ||
  fail "kivctl lookup --timeout 1: $(cat "$E2E_LOGS/slow.4")"
for id in 1 2 3; do
  [ ! -s "$E2E_LOGS/slow.$id" ] || fail "slow lookup $id answered already: $(cat "$E2E_LOGS/slow.$id")"
done

# A component keeping 100 slow names in flight and asking again at once for
# each refusal: the 36 beyond its share of 64 are refused at once, and while
# it floods and once it is gone another's hosts-file name is answered at
# once, and another's slow name goes to the server at once.
python3 "$SOURCE_DIR/tests/e2e/lookup_flood.py" "$E2E_BUS" --keep 100 --expect 36 --seconds 3 \
  >"$E2E_LOGS/flood.out" 2>"$E2E_LOGS/flood.log" &
flood=$!
e2e_pids+=("$flood")
wait_for "the flooder's first replies" grep -q "^refused_at_once=" "$E2E_LOGS/flood.out"
expect_eq "refused at once" "refused_at_once=36" "$(head -n 1 "$E2E_LOGS/flood.out")"
for _ in 1 2 3; do
  expect_lookup $'result=0 count=1\n2 2 17 192.0.2.99' fast.local --timeout 2
done
wait_exit "$flood"
[ "$EXIT_STATUS" = 0 ] || fail "the flooder ended with $EXIT_STATUS: $(cat "$E2E_LOGS/flood.log")"
grep -q "^refused=[1-9]" "$E2E_LOGS/flood.out" || fail "no refusal in the flood: $(cat "$E2E_LOGS/flood.out")"
expect_lookup $'result=0 count=1\n2 2 17 192.0.2.99' fast.local --timeout 2
kivctl lookup slow5.lab. --id 5 --timeout 120 >"$E2E_LOGS/slow.5" 2>&1 &
slow_pids[4]=$!
e2e_pids+=($!)
wait_for "slow5.lab. asked of the silent server" silent_has "slow5.lab."

# Every slow request is answered, exactly once, when its resolution ends
# (the system resolver gives up on a silent server after its time-outs).
E2E_DEADLINE=90
for id in 1 2 3 5; do
  wait_exit "${slow_pids[$((id - 1))]}"
  [ "$EXIT_STATUS" = 3 ] || fail "slow lookup $id ended with $EXIT_STATUS: $(cat "$E2E_LOGS/slow.$id")"
  grep -q "^result=-[0-9]* count=0$" "$E2E_LOGS/slow.$id" ||
    fail "slow lookup $id: $(cat "$E2E_LOGS/slow.$id")"
done
wait_for "slow4.lab.'s resolution ended" trace_has "lookup request for slow4.lab. (id 4, hints no) returned 0 addresses"
for id in 1 2 3 4 5; do
  expect_eq "replies to slow$id.lab." 1 \
    "$(trace_count "lookup request for slow$id.lab. (id $id, hints no) returned 0 addresses")"
done

echo PASS
