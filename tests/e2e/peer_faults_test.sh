# Faults of the daemon's peers: a named that exits 1 at once, a named that
# cannot bind the address /etc/resolv.conf points at, and kivsim killed in
# the middle of a configuration read.
source "$(dirname "$0")/lib.sh"

start_upstream
start_kivsim
set_config DNSServer.0.IPAddress 1-127.0.0.2

# stop_vaskel: SIGTERM to the recorded daemon; waits until it is gone.
stop_vaskel() {
  kill "$VASKEL_PID"
  wait_exit "$VASKEL_PID"
  VASKEL_PID=
}

# ---- a named that exits 1 at once: the daemon takes named as not running
# and answers lookups so.
mkdir -p /run/fakebin
cat >/run/fakebin/named <<'EOF'
#!/bin/sh
echo "$*" >>/run/fakebin/named.calls
exit 1
EOF
chmod 755 /run/fakebin/named
PATH=/run/fakebin:$PATH start_configured_vaskel
expect_eq "the fake named's runs" "-c /etc/named.conf" "$(cat /run/fakebin/named.calls 2>&1)"
named_stopped || fail "a named is running: $(named_cmdline)"
expect_lookup "result=-1 count=0" www.lab.
stop_vaskel

# ---- a named that cannot bind 127.0.0.1:53, held by another program that
# refuses every query: the daemon goes on, and lookups get an answer.
python3 - <<'EOF' >"$E2E_LOGS/holder.log" 2>&1 &
import socket
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 53))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.bind(("127.0.0.1", 53))
tcp.listen(8)
print("holding 127.0.0.1:53", flush=True)
while True:
    query, peer = udp.recvfrom(4096)
    if len(query) < 12:
        continue
    # The query's id and question, flagged as a response with RCODE 5.
    udp.sendto(query[:2] + bytes([0x80 | (query[2] & 0x79), 0x85]) + query[4:], peer)
EOF
e2e_pids+=($!)
wait_for "127.0.0.1:53 held" grep -q "^holding" "$E2E_LOGS/holder.log"
start_configured_vaskel
kill -0 "$VASKEL_PID" 2>/dev/null || fail "the daemon ended"
out=$(lookup www.lab.) || fail "no answer to a lookup: $out"
grep -q "^result=" <<<"$out" || fail "kivctl lookup: $out"
commit
kill -0 "$VASKEL_PID" 2>/dev/null || fail "the daemon ended"
echo "note: with 127.0.0.1:53 held, named is $(named_running || echo "not ")running; a lookup: $out"
stop_vaskel
stop_kivsim

# ---- kivsim killed in the middle of a read: the daemon ends with 255, the
# status of a lost bus, and not by a signal.
#
# kill_kivsim_during_read POINT: with the daemon started, stopped while a
# read request waits in its socket, and kivsim killed either then ("queued")
# or once the daemon has asked the store for every attribute ("asked").
kill_kivsim_during_read() {
  : >"$E2E_LOGS/kivsim.log"
  start_kivsim
  start_configured_vaskel
  # Nothing the daemon sent is left unread by kivsim.
  wait_for "kivsim taking the acknowledgement" grep -q "acknowledged conf_read" "$E2E_LOGS/kivsim.log"
  kill -STOP "$VASKEL_PID"
  kivctl commit >"$E2E_LOGS/commit.out" 2>&1 &
  e2e_pids+=($!)
  wait_for "the read request sent" grep -q "commit: asked 1 component(s) to read" "$E2E_LOGS/kivsim.log"
  if [ "$1" = asked ]; then
    local last="rk_read_conf: getAttrReq(15, Global.Network.DNSSearchList.4.DomainName)" asked
    asked=$(trace_count "$last")
    kill -STOP "$KIVSIM_PID"
    kill -CONT "$VASKEL_PID"
    # Counted at each try, not once when the wait begins.
    asked_again() { [ "$(trace_count "$last")" -gt "$asked" ]; }
    wait_for "the daemon asking for its configuration" asked_again
  fi
  { kill -KILL "$KIVSIM_PID"; wait_exit "$KIVSIM_PID"; } 2>/dev/null
  KIVSIM_PID=
  kill -CONT "$VASKEL_PID" 2>/dev/null
  wait_exit "$VASKEL_PID"
  VASKEL_PID=
  expect_eq "the daemon's exit status, kivsim killed with the read $1" 255 "$EXIT_STATUS"
}
kill_kivsim_during_read queued
kill_kivsim_during_read asked

echo PASS
