# A rogue component floods the daemon with 100,000 messages of every class,
# with payloads of 0, 1, 275, 276, 277 and 65,536 bytes of random contents
# (rogue_component.py). The daemon keeps running, answers every lookup
# request exactly once, holds its resident memory and descriptors flat after
# a warm-up of 10,000 messages, and takes nothing from the rogue for what only
# the platform's services may send: no configuration read, no readiness, no
# event, no store value. named stays up throughout, so the lookups among the
# messages are real ones: most names are random bytes that the system
# resolver refuses before asking, a quarter are short names of the test zone
# that named forwards and the upstream server denies.
source "$(dirname "$0")/lib.sh"

# Resident memory outside the resolver threads may grow this much after the
# warm-up (allocator noise).
readonly RSS_TOLERANCE_KB=64
# The resolver threads' stacks and arenas: at most 16 threads at once, each
# with well under 64 kB resident.
readonly THREAD_MEMORY_LIMIT_KB=1024

start_upstream
start_kivsim
set_config DNSServer.0.IPAddress 1-127.0.0.2
start_configured_vaskel
wait_for "named running" named_running
expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.

# state: what the rogue must not change.
state() {
  kivctl config list
  kivctl oper
  kivctl events
  hostname
  sha256sum /etc/resolv.conf /etc/named.conf /etc/rndc.conf
  echo "named $(named_pid)"
  grep -c "acknowledged conf_read" "$E2E_LOGS/kivsim.log"
  grep -c "is ready for its configuration" "$E2E_LOGS/kivsim.log"
}
before=$(state)

python3 "$SOURCE_DIR/tests/e2e/rogue_component.py" "$E2E_BUS" "$VASKEL_PID" \
  >"$E2E_LOGS/rogue.out" 2>"$E2E_LOGS/rogue.log" &
rogue=$!
e2e_pids+=("$rogue")
E2E_DEADLINE=300 wait_exit "$rogue"
[ "$EXIT_STATUS" = 0 ] || fail "the rogue ended with $EXIT_STATUS: $(cat "$E2E_LOGS/rogue.log")"
cat "$E2E_LOGS/rogue.out"

# figure KEY: one of the rogue's key=value lines.
figure() { sed -n "s/^$1=//p" "$E2E_LOGS/rogue.out"; }

kill -0 "$VASKEL_PID" 2>/dev/null || fail "the daemon ended"
dropped=$(grep "dropped a frame for" "$E2E_LOGS/kivsim.log" | head -n 3)
[ -z "$dropped" ] || fail "kivsim dropped frames, the rogue's flow control is wrong: $dropped"

expect_eq "lookup requests without a reply" "" "$(figure unanswered)"
expect_eq "lookup replies not matching one request" "" "$(figure repeated)"
expect_eq "replies to lookup requests" "$(figure lookup_requests)" "$(figure lookup_replies)"
expect_eq "replies to requests too short for an id" "$(figure short_requests)" "$(figure short_replies)"
expect_eq "other frames the daemon sent the rogue" 0 "$(figure other_frames)"
expect_eq "open descriptors after the flood, as after the warm-up" \
  "$(figure warmup_fds)" "$(figure end_fds)"
# Resident memory is judged with the ordinary allocator only: AddressSanitizer
# and valgrind hold freed blocks back on purpose.
if [ -n "${VASKEL_WRAPPER:-}" ] || grep -q libasan "/proc/$VASKEL_PID/maps"; then
  echo "note: resident memory not judged, the daemon runs under a memory checker"
else
  growth=$(($(figure end_rss_kb) - $(figure warmup_rss_kb)))
  [ "$growth" -le "$RSS_TOLERANCE_KB" ] ||
    fail "resident memory grew by ${growth} kB after the warm-up (allowed: $RSS_TOLERANCE_KB kB)"
  [ "$(figure end_thread_kb)" -le "$THREAD_MEMORY_LIMIT_KB" ] ||
    fail "the resolver threads hold $(figure end_thread_kb) kB (allowed: $THREAD_MEMORY_LIMIT_KB kB)"
fi

expect_eq "configuration, published state, files and named after the flood" "$before" "$(state)"
expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.

echo PASS
