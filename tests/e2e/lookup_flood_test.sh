# Components flooding the daemon with lookups (tests/process/hostile_peers.py
# lookup-flood), one of them as uid nobody, each asking as fast as kivsim
# takes its requests and reading every reply. The daemon never waits on its
# bus socket: it answers through the flood; when the platform stops reading
# it (kivsim stopped), it stops taking new lookups until its queue has
# drained, and keeps every reply it owes; afterwards a commit and a lookup
# work, and SIGTERM ends it with 0 and removes its PID file even while the
# platform reads nothing at all.
source "$(dirname "$0")/lib.sh"

PEERS=$SOURCE_DIR/tests/process/hostile_peers.py
export KIV_BUS=$E2E_BUS
readonly PID_FILE=/run/vaskel.pid
readonly BACKLOG="lookup requests are not taken until half of them are out"

# A name of 32 addresses in the sandbox's /etc/hosts: large replies that
# fill the daemon's socket quickly, and no upstream to wait for.
for i in $(seq 1 16); do
  printf '192.0.2.%s flood.test\n2001:db8::%s flood.test\n' "$i" "$i"
done >>/etc/hosts

start_kivsim
set_config DNSLocalHostname 3-sw1 DNSServer.0.IPAddress 1-127.0.0.2
start_configured_vaskel
wait_for "named running" named_running

# flood SECONDS: six flooders, the last one as uid nobody.
flood() {
  local n
  flooders=()
  for n in 1 2 3 4 5 6; do
    if [ "$n" = 6 ]; then
      # Debian's python3, which any user may run.
      setpriv --reuid=nobody --regid=nogroup --clear-groups \
        /usr/bin/python3 "$PEERS" lookup-flood "$1" flood.test >"$E2E_LOGS/flood$n.out" 2>&1 &
    else
      python3 "$PEERS" lookup-flood "$1" flood.test >"$E2E_LOGS/flood$n.out" 2>&1 &
    fi
    flooders+=($!)
  done
  e2e_pids+=("${flooders[@]}")
}
figure() { sed -n "s/^$2=//p" "$E2E_LOGS/$1.out" | tail -n 1; }
# The daemon's latest backlog line: where an episode began ("... not taken
# until ...") or ended ("down to ..."). The flood's lookup lines rotate the
# trace fast, so only the latest one is looked for, while it is recent.
last_backlog_line() { trace_texts | grep "^bus_backlog:" | tail -n 1; }
backlogged() { last_backlog_line | grep -Fq -- "$BACKLOG"; }
drained() { last_backlog_line | grep -q "^bus_backlog: down to"; }

# --- the flood, with kivsim stopped for a second in the middle of it
flood 5
wait_for "lookups answered" grep -q "lookup request for flood.test" "$TRACE"
sleep 1
# The daemon held still for a moment first, so that requests wait in its
# socket when kivsim stops: their replies are more than the queue's bound
# however quickly the daemon had kept up until then.
kill -STOP "$VASKEL_PID"
sleep 0.5
kill -STOP "$KIVSIM_PID"
kill -CONT "$VASKEL_PID"
wait_for "the daemon backlogged while kivsim reads nothing" backlogged
sleep 1
kill -CONT "$KIVSIM_PID"
wait_for "the backlog drained" drained
wait "${flooders[@]}" || fail "a flooder failed: $(cat "$E2E_LOGS"/flood*.out)"
total=0
for n in 1 2 3 4 5 6; do
  expect_eq "flooder $n cut off" no "$(figure flood$n cut)"
  replies=$(figure flood$n replies)
  [ "${replies:-0}" -gt 0 ] || fail "flooder $n got no replies"
  total=$((total + replies))
done
echo "flood: 6 components got $total replies in 5 s"
kill -0 "$VASKEL_PID" || fail "the flood ended the daemon"

# --- afterwards: a commit and a lookup
set_config DNSLocalHostname 3-sw9
commit
expect_eq "host name applied after the flood" sw9 "$(hostname)"
expect_eq "a lookup after the flood" "result=0 count=32" \
  "$(lookup flood.test --family unspec --socktype dgram | head -n 1)"

# --- SIGTERM while kivsim reads nothing and the daemon's queue is full
flood 30
sleep 1
kill -STOP "$VASKEL_PID"
sleep 0.5
kill -STOP "$KIVSIM_PID"
kill -CONT "$VASKEL_PID"
wait_for "the daemon backlogged again" backlogged
kill -TERM "$VASKEL_PID"
wait_exit "$VASKEL_PID"
VASKEL_PID=
kill -CONT "$KIVSIM_PID"
expect_eq "exit status after SIGTERM on a full bus" 0 "$EXIT_STATUS"
expect_absent "$PID_FILE"
trace_has "stop_cleanly: signal 15, stopping" || fail "the stop is not traced"
echo "stop: $(trace_texts | grep "^stop_cleanly: .* left unsent" || echo "nothing left unsent")"

echo PASS
