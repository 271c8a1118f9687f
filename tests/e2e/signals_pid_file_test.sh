# The daemon as a process: SIGTERM while the platform is slow to answer ends
# it cleanly at once, SIGUSR1 and SIGHUP during start-up are kept, SIGHUP
# re-reads the DHCP lease files like SIGUSR1, a second daemon is refused
# through the PID file, and SIGTERM or SIGINT end the daemon cleanly: exit
# status 0, named stopped, the PID file gone.
source "$(dirname "$0")/lib.sh"

readonly PID_FILE=/run/vaskel.pid

start_upstream
start_kivsim
set_config DNSLocalHostname 3-sw1 DNSServerDiscovery Dhcp DNSSearchListDiscovery Dhcp
write_dhcp_files $'nameserver 127.0.0.2\nsearch first.example\n' ''

# pid_file_names PID: the PID file holds PID, as the DHCP clients' hooks
# read it before they signal.
pid_file_names() { [ "$(cat "$PID_FILE" 2>/dev/null)" = "$1" ]; }

# SIGTERM while the daemon waits for a platform that does not answer
# (kivsim stopped): no waiting for it, a clean end.
kill -STOP "$KIVSIM_PID"
start_vaskel
wait_for "the PID file written" pid_file_names "$VASKEL_PID"
sleep 0.3
kill -TERM "$VASKEL_PID"
wait_exit "$VASKEL_PID"
VASKEL_PID=
expect_eq "exit status after SIGTERM during start-up" 0 "$EXIT_STATUS"
expect_absent "$PID_FILE"
trace_has "stop_cleanly: signal 15 during start-up, stopping" ||
  fail "the stop during start-up is not traced"

# SIGUSR1 and SIGHUP while the platform is slow to answer (kivsim stopped):
# kept, never fatal, and acted on once the daemon is configured.
start_vaskel
wait_for "the PID file written" pid_file_names "$VASKEL_PID"
kill -USR1 "$VASKEL_PID"
kill -HUP "$VASKEL_PID"
sleep 0.5
kill -CONT "$KIVSIM_PID"
wait_for "the first configuration acknowledged" trace_has "sent conf_read_ack"
kill -0 "$VASKEL_PID" || fail "a signal during start-up ended the daemon"
wait_for "the DHCP files applied after the early signals" dhcp_files_gone
wait_for "named running" named_running

# SIGHUP re-reads the lease files, as SIGUSR1 does.
write_dhcp_files $'nameserver 127.0.0.2\nsearch hup.example\n' ''
kill -HUP "$VASKEL_PID"
wait_for "the DHCP files applied and removed after SIGHUP" dhcp_files_gone
expect_file /etc/resolv.conf $'search hup.example\nnameserver 127.0.0.1\n'
kill -0 "$VASKEL_PID" || fail "SIGHUP ended the daemon"

# A second daemon: refused at once, the first untouched.
named_before=$(named_pid)
: >"$E2E_LOGS/second.log"
"$BUILD_DIR/vaskel" --bus "$E2E_BUS" 2>"$E2E_LOGS/second.log" &
second=$!
e2e_pids+=($second)
wait_exit "$second"
expect_eq "exit status of a second daemon" 4 "$EXIT_STATUS"
expect_eq "what the second daemon said" "vaskel: already running: $PID_FILE is locked" \
  "$(cat "$E2E_LOGS/second.log")"
expect_eq "PID file after the second daemon" "$VASKEL_PID" "$(cat "$PID_FILE")"
expect_eq "named after the second daemon" "$named_before" "$(named_pid)"
kill -0 "$VASKEL_PID" || fail "the second daemon ended the first"
expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.

# SIGTERM, then SIGINT on a new daemon: each a clean end.
for signal in TERM INT; do
  [ "$signal" = TERM ] || start_configured_vaskel
  wait_for "named running before SIG$signal" named_running
  kill -"$signal" "$VASKEL_PID"
  wait_exit "$VASKEL_PID"
  VASKEL_PID=
  expect_eq "exit status after SIG$signal" 0 "$EXIT_STATUS"
  wait_for "named stopped after SIG$signal" named_stopped
  expect_absent "$PID_FILE"
  trace_has "stop_cleanly: signal $(kill -l "$signal"), stopping" ||
    fail "the clean stop on SIG$signal is not traced"
done

echo PASS
