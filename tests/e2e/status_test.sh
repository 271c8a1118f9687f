# Whether DNS works, asked of the daemon: the status report on the control
# socket with static and with DHCP servers (their sources), the forwarders'
# health and alarm through an outage of the upstream server and its return,
# configuration values that activation refuses, a client that connects and
# says nothing, and an idle daemon that is never woken.
source "$(dirname "$0")/lib.sh"

readonly CONTROL=/run/vaskel/control
status() { "$BUILD_DIR/vaskel" --status "$@"; }

# report_lines [STATUS OPTIONS]: the JSON report as lines that a check can
# compare: "server ADDRESS SOURCE STATE", "search DOMAIN SOURCE",
# "refused KEY=VALUE (WHY)", "alarm RAISED".
report_lines() {
  status --json "$@" | python3 -c '
import json, sys
r = json.load(sys.stdin)
for s in r["servers"]:
    print("server", s["address"], s["source"], s["state"])
for s in r["search"]:
    print("search", s["domain"], s["source"])
for s in r["refused"]:
    print("refused %s=%s (%s)" % (s["key"], s["value"], s["why"]))
print("alarm", str(r["alarm"]["raised"]).lower())
'
}
# failures_of ADDRESS: the rounds in a row without an answer from ADDRESS.
failures_of() {
  status --json | python3 -c '
import json, sys
print(next(s["failures"] for s in json.load(sys.stdin)["servers"] if s["address"] == sys.argv[1]))
' "$1"
}
applog_count() { kivctl applog | grep -cF -- "$1"; }
alarm_count() { kivctl alarms | grep -F "id=0x10050035" | grep -cF -- "$1"; }
at_least() { [ "$("${@:2}")" -ge "$1" ]; }
# The main thread's context switches: each wake-up of the loop is one.
loop_switches() {
  awk '/ctxt_switches:/ {s += $2} END {print s}' "/proc/$VASKEL_PID/task/$VASKEL_PID/status"
}

start_upstream
start_kivsim
set_config DNSServerDiscovery Static DNSServer.0.IPAddress 1-127.0.0.2 \
  DNSServer.1.IPAddress 2-fd00::53 DNSSearchListDiscovery Static DNSSearchList.0.DomainName 3-lab
start_configured_vaskel
wait_for "the control socket" test -S "$CONTROL"
expect_mode "$CONTROL" 600
expect_mode "$(dirname "$CONTROL")" 700

# ---- the report, by where the servers and domains come from
# Each case: a name, the configuration, the DHCP clients' files (IPv4, IPv6)
# and the report's lines after a fresh probe.
cases=(
  "DHCP servers, DHCPv6 search domains"
  "DNSServerDiscovery Dhcp DNSSearchListDiscovery Dhcpv6"
  $'nameserver 127.0.0.2\nsearch v4.example\n'
  $'nameserver fd00::53\nsearch v6.example\n'
  $'server 127.0.0.2 dhcp up\nsearch v6.example dhcpv6\nalarm false'

  "static servers and search domain"
  "DNSServerDiscovery Static DNSSearchListDiscovery Static"
  "" ""
  $'server 127.0.0.2 static up\nserver fd00::53 static up\nsearch lab static\nalarm false'
)
for ((i = 0; i < ${#cases[@]}; i += 5)); do
  write_dhcp_files "${cases[i + 2]}" "${cases[i + 3]}"
  # shellcheck disable=SC2086
  set_config ${cases[i + 1]}
  commit
  expect_eq "report with ${cases[i]}" "${cases[i + 4]}" "$(report_lines --probe)"
done
text=$(status) || fail "vaskel --status failed: $text"
grep -q "^  127.0.0.2 (static) up, rtt [0-9.]* ms, last answer [0-9]* s ago, NOERROR$" <<<"$text" ||
  fail "the human report lacks the forwarder's line: $text"

# ---- idle, with the default options and forwarders that answer
# The probe's round ended before its report, and named's own probe ends
# with its first answer; nothing is left to wake up for.
named_serving() { status --json | grep -q '"serving":true'; }
wait_for "named serving" named_serving
before=$(loop_switches)
sleep 3
expect_eq "wake-ups of the idle daemon in 3 s" "$before" "$(loop_switches)"

# ---- the upstream goes silent: a failed lookup, the alarm, its end
upstream=$(cat /run/upstream/named.pid)
kill -STOP "$upstream"
out=$(lookup gone.lab. --timeout 60)
[[ $out == "result=0 "* ]] && fail "a lookup through a silent upstream succeeded: $out"
E2E_DEADLINE=5 wait_for "the alarm raised within 5 s of the failed lookup" \
  at_least 1 alarm_count "kind=0"
expect_eq "the alarm's record" \
  "from=vas_kel kind=0 id=0x10050035 args=-1,-1,-1,-1 text=DNS forwarders do not answer: 127.0.0.2, fd00::53" \
  "$(kivctl alarms | grep -F "id=0x10050035")"
expect_eq "report while silent" \
  $'server 127.0.0.2 static down\nserver fd00::53 static down\nsearch lab static\nalarm true' \
  "$(report_lines)"
# The back-off asks again; a second round without an answer raises nothing.
E2E_DEADLINE=20 wait_for "a second round without an answer" at_least 2 failures_of 127.0.0.2
kill -CONT "$upstream"
E2E_DEADLINE=30 wait_for "the alarm cleared once the upstream answers" \
  at_least 1 alarm_count "kind=1"
expect_eq "alarm records of the outage" "1 1" "$(alarm_count kind=0) $(alarm_count cleared)"
expect_eq "report once answered" \
  $'server 127.0.0.2 static up\nserver fd00::53 static up\nsearch lab static\nalarm false' \
  "$(report_lines)"
expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.

# ---- refused values: the application log, once per activation, and the report
set_config DNSServer.1.IPAddress 1-999.1.1.1 DNSSearchList.1.DomainName $'3-bad\tname'
commit
commit  # nothing changed: no second record
expect_eq "records of the refused server" 1 \
  "$(applog_count "Global.Network.DNSServer.1.IPAddress=1-999.1.1.1 refused: not an address")"
expect_eq "records of the refused domain" 1 \
  "$(applog_count 'Global.Network.DNSSearchList.1.DomainName=3-bad\x09name refused: cannot stand in /etc/resolv.conf')"
expect_eq "refused values in the report" \
  'refused Global.Network.DNSServer.1.IPAddress=1-999.1.1.1 (not an address)
refused Global.Network.DNSSearchList.1.DomainName=3-bad\x09name (cannot stand in /etc/resolv.conf)' \
  "$(report_lines | grep ^refused)"

# ---- clients that say nothing, or the wrong thing
python3 - "$CONTROL" >"$E2E_LOGS/silent-client.log" 2>&1 <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
print("connected", flush=True)
s.settimeout(60)
start = time.monotonic()
data = s.recv(100)
print("closed by the daemon" if data == b"" else "got %r" % data, flush=True)
PY
silent=$!
e2e_pids+=("$silent")
wait_for "the silent client connected" grep -q connected "$E2E_LOGS/silent-client.log"
text=$(status) || fail "vaskel --status beside a silent client: $text"
expect_lookup $'result=0 count=1\n2 2 17 192.0.2.11' v4.lab.
commit
wait_exit "$silent"
expect_eq "the silent client" $'connected\nclosed by the daemon' "$(cat "$E2E_LOGS/silent-client.log")"
answer=$(python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"frob\n")
print(s.recv(200).decode().strip())
' "$CONTROL")
expect_eq "an unknown request" "error: unknown request (status [json] [probe])" "$answer"

echo PASS
