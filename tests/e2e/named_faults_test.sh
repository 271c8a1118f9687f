# A named that does not serve is said to the operator: the port taken by
# another program, a zone file named cannot load (with named-checkconf's
# complaint), a named that never finishes starting (killed after the
# commands' time limit, and the configuration still acknowledged, also on a
# kernel without process descriptors). What sits at named's pid-file is
# never waited on (a FIFO) nor followed (another process called named).
# Programs are never taken from the working directory, whatever PATH holds.
source "$(dirname "$0")/lib.sh"

start_upstream
start_kivsim
set_config DNSServer.0.IPAddress 1-127.0.0.2

# applog_has TEXT: an application log record of the daemon holds TEXT.
applog_has() { kivctl applog | grep -F -- "$1"; }
# applog_count TEXT: how many records hold TEXT (kivsim's store keeps them
# across daemons).
applog_count() { kivctl applog | grep -cF -- "$1"; }
applog_count_is() { [ "$(applog_count "$1")" = "$2" ]; }

# stop_vaskel: SIGTERM ends the daemon at once, with status 0.
stop_vaskel() {
  kill "$VASKEL_PID"
  wait_exit "$VASKEL_PID"
  VASKEL_PID=
  expect_eq "exit status after SIGTERM" 0 "$EXIT_STATUS"
  wait_for "named stopped" named_stopped
}

# Port 53 of 127.0.0.1 held by a program that never answers.
python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
open("/run/e2e/squatter.ready", "w").close()
time.sleep(600)' &
squatter=$!
e2e_pids+=($squatter)
wait_for "the port taken" test -e /run/e2e/squatter.ready
start_configured_vaskel
wait_for "the application log naming named" \
  applog_has "named does not answer on 127.0.0.1 port 53"
grep -Fq "vaskel: named does not answer on 127.0.0.1 port 53" "$E2E_LOGS/vaskel.log" ||
  fail "stderr does not say why named does not serve"
kill "$squatter"
kill "$VASKEL_PID"
wait_exit "$VASKEL_PID"
VASKEL_PID=
wait_for "named stopped" named_stopped

# A localhost zone that named cannot load: it runs and answers, but not for
# localhost, and named-checkconf says why.
mkdir -p /run/e2e/zones
cp -p /var/named/localhost*.forward /run/e2e/zones/
for zone in /var/named/localhost*.forward; do echo 'broken here {' >>"$zone"; done
start_configured_vaskel
wait_for "the application log naming named and the zone" applog_has \
  "named answers on 127.0.0.1 port 53, but not for localhost; named-checkconf: localhost:"
grep -Fq "unknown RR type 'here'" "$E2E_LOGS/vaskel.log" ||
  fail "stderr does not carry named-checkconf's complaint"
kill "$VASKEL_PID"
wait_exit "$VASKEL_PID"
VASKEL_PID=
wait_for "named stopped" named_stopped
cp -p /run/e2e/zones/* /var/named/

# A FIFO at named's pid-file (a stand-in named leaves one): opened without
# waiting, so the loop goes on, says that no named runs, and stops at once.
mkdir -p /run/e2e/fifo-bin
printf '#!/bin/sh\nmkfifo /var/named/named.pid\n' >/run/e2e/fifo-bin/named
chmod +x /run/e2e/fifo-bin/named
PATH=/run/e2e/fifo-bin:$PATH start_configured_vaskel
wait_for "the application log saying named does not run" \
  applog_has "named is not running (no live process in /var/named/named.pid)"
stop_vaskel
rm -f /var/named/named.pid

# The pid-file naming another process called named (a decoy that a stand-in
# starts beside the real named): not watched, and its end restarts nothing.
mkdir -p /run/e2e/decoy-bin /run/e2e/decoy
cp "$(command -v sleep)" /run/e2e/decoy/named
printf '#!/bin/sh\n%s "$@" || exit\n/run/e2e/decoy/named 600 </dev/null >/dev/null 2>&1 &\necho $! >/var/named/named.pid\n' \
  "$(command -v named)" >/run/e2e/decoy-bin/named
chmod +x /run/e2e/decoy-bin/named
PATH=/run/e2e/decoy-bin:$PATH start_configured_vaskel
wait_for "named serving beside the decoy" trace_has "named_watch: named serves on 127.0.0.1"
decoy=$(cat /var/named/named.pid)
wait_for "the decoy refused" trace_has \
  "named_watch: /var/named/named.pid names PID $decoy, not a live named of named -c /etc/named.conf: not watched"
kill -KILL "$decoy"
wait_for "the decoy gone" e2e_gone "$decoy"
expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.
trace_has "named_watch: named ended" && fail "the decoy's end was taken for named's"
expect_eq "named processes" 1 "$(pidof named | wc -w)"
stop_vaskel

# An empty PATH, or one with an empty entry, with programs of the same
# names in the working directory: the real ones run, never those.
mkdir -p /run/e2e/cwd
for program in named named-checkconf killall cmp; do
  printf '#!/bin/sh\ntouch /run/e2e/cwd.ran\n' >"/run/e2e/cwd/$program"
  chmod +x "/run/e2e/cwd/$program"
done
cd /run/e2e/cwd
for path in "" ":" ":/usr/sbin:/usr/bin:/sbin:/bin"; do
  VASKEL_WRAPPER="env PATH=$path ${VASKEL_WRAPPER:-}" start_configured_vaskel
  wait_for "named serving with PATH='$path'" trace_has "named_watch: named serves on 127.0.0.1"
  expect_absent /run/e2e/cwd.ran
  stop_vaskel
done
cd /

# A named that never finishes starting: a stand-in first on PATH. On a
# kernel without process descriptors (simulated) too, where the wait for a
# command cannot sleep on one.
mkdir -p /run/e2e/bin
printf '#!/bin/sh\nexec sleep 600\n' >/run/e2e/bin/named
chmod +x /run/e2e/bin/named
E2E_DEADLINE=25
readonly HUNG="named -c /etc/named.conf was killed by signal 9: named is not running"
readonly KILLED="vaskel: named -c /etc/named.conf: still running after 10 s, killed"
server=3
for kernel in current old; do
  echo "--- $kernel kernel"
  wrapper=${VASKEL_WRAPPER:-}
  [ "$kernel" = old ] && wrapper="python3 $SOURCE_DIR/tests/e2e/old_kernel.py $wrapper"
  hung_before=$(applog_count "$HUNG")
  killed_before=$(grep -cF "$KILLED" "$E2E_LOGS/vaskel.log")
  VASKEL_WRAPPER=$wrapper PATH=/run/e2e/bin:$PATH start_configured_vaskel
  wait_for "the hung start reported" applog_count_is "$HUNG" $((hung_before + 1))
  expect_eq "the killed command said on stderr" $((killed_before + 1)) \
    "$(grep -cF "$KILLED" "$E2E_LOGS/vaskel.log")"
  pgrep -x sleep >/dev/null && fail "the stand-in's sleep outlived the time limit"
  # Still answering: a commit while named hangs again is acknowledged.
  set_config DNSServer.0.IPAddress 1-127.0.0.$server
  server=$((server + 1))
  expect_eq "commit with a hanging named" "vas_kel result=0" "$(kivctl commit --timeout 30 2>&1)"
  kill -0 "$VASKEL_PID" || fail "the daemon ended"
  wait_for "the second hung start reported" applog_count_is "$HUNG" $((hung_before + 2))
  stop_vaskel
done

echo PASS
