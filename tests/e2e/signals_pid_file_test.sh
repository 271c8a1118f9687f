# The daemon as a process: SIGTERM while the platform is slow to answer ends
# it cleanly at once, SIGUSR1 and SIGHUP during start-up are kept, SIGHUP
# re-reads the DHCP lease files like SIGUSR1, a second daemon is refused
# through the instance lock, SIGTERM or SIGINT end the daemon cleanly (exit
# status 0, named stopped, the PID file gone), and a lock or PID file that
# cannot be made does not keep the daemon from serving.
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

# A second daemon, with the same PID file or one of its own: refused at
# once through the instance lock, before it touches anything of the first
# (its trace file included).
trace_inode=$(stat -c %i /tmp/vaskel.out)
named_before=$(named_pid)
for own_pid_file in "" /run/second.pid; do
  : >"$E2E_LOGS/second.log"
  "$BUILD_DIR/vaskel" --bus "$E2E_BUS" ${own_pid_file:+--pid-file "$own_pid_file"} \
    2>"$E2E_LOGS/second.log" &
  second=$!
  e2e_pids+=($second)
  wait_exit "$second"
  expect_eq "exit status of a second daemon (${own_pid_file:-same PID file})" 4 "$EXIT_STATUS"
  expect_eq "what the second daemon said" "vaskel: already running: /run/vaskel.lock is locked" \
    "$(cat "$E2E_LOGS/second.log")"
done
expect_absent /run/second.pid
expect_eq "PID file after the second daemons" "$VASKEL_PID" "$(cat "$PID_FILE")"
expect_eq "trace file after the second daemons" "$trace_inode" "$(stat -c %i /tmp/vaskel.out)"
expect_eq "named after the second daemons" "$named_before" "$(named_pid)"
kill -0 "$VASKEL_PID" || fail "a second daemon ended the first"

# Only root may open the lock: another user can neither take it nor wait on
# it to keep the next daemon out.
expect_eq "the instance lock's mode and owner" "600 root" "$(stat -c '%a %U' /run/vaskel.lock)"
if setpriv --reuid=nobody --regid=nogroup --clear-groups flock -n /run/vaskel.lock true 2>/dev/null; then
  fail "user nobody could lock /run/vaskel.lock"
fi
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

# Something in the way of the lock and of the PID file: each said once on
# stderr, and the daemon runs and serves all the same.
mkdir /run/vaskel.lock.d /run/vaskel.pid
mv /run/vaskel.lock /run/vaskel.lock.file
mv /run/vaskel.lock.d /run/vaskel.lock
: >"$E2E_LOGS/vaskel.log"
start_configured_vaskel
grep -qF "vaskel: cannot lock /run/vaskel.lock: Is a directory; running without the check for another daemon" \
  "$E2E_LOGS/vaskel.log" || fail "the lock that could not be made is not said: $(cat "$E2E_LOGS/vaskel.log")"
grep -qF "vaskel: /run/vaskel.pid: Is a directory; running without a PID file" "$E2E_LOGS/vaskel.log" ||
  fail "the PID file that could not be written is not said: $(cat "$E2E_LOGS/vaskel.log")"
wait_for "named serving with nothing locked" trace_has "named_watch: named serves on 127.0.0.1"
kill -TERM "$VASKEL_PID"
wait_exit "$VASKEL_PID"
VASKEL_PID=
expect_eq "exit status without lock and PID file" 0 "$EXIT_STATUS"
[ -d /run/vaskel.pid ] || fail "the clean stop removed what sat at the PID file's name"

echo PASS
