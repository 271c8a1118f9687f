# A named that does not serve is said to the operator: the port taken by
# another program, a zone file named cannot load (with named-checkconf's
# complaint), a named that never finishes starting (killed after the
# commands' time limit, and the configuration still acknowledged).
source "$(dirname "$0")/lib.sh"

start_upstream
start_kivsim
set_config DNSServer.0.IPAddress 1-127.0.0.2

# applog_has TEXT: an application log record of the daemon holds TEXT.
applog_has() { kivctl applog | grep -F -- "$1"; }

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

# A named that never finishes starting: a stand-in first on PATH.
mkdir -p /run/e2e/bin
printf '#!/bin/sh\nexec sleep 600\n' >/run/e2e/bin/named
chmod +x /run/e2e/bin/named
E2E_DEADLINE=25
PATH=/run/e2e/bin:$PATH start_configured_vaskel
wait_for "the hung start reported" \
  applog_has "named -c /etc/named.conf was killed by signal 9: named is not running"
grep -Fq "vaskel: named -c /etc/named.conf: still running after 10 s, killed" \
  "$E2E_LOGS/vaskel.log" || fail "the killed command is not reported on stderr"
pgrep -x sleep >/dev/null && fail "the stand-in's sleep outlived the time limit"
# Still answering: a commit while named hangs again is acknowledged.
set_config DNSServer.0.IPAddress 1-127.0.0.3
expect_eq "commit with a hanging named" "vas_kel result=0" "$(kivctl commit --timeout 30 2>&1)"
kill -0 "$VASKEL_PID" || fail "the daemon ended"

echo PASS
