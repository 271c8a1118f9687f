# Servers and search domains that the DHCP clients learned: the files left
# in place before the first read, new files announced by SIGUSR1 (applied
# within two re-check periods, then removed), a re-check right after a read
# that changed nothing, server tokens that are not addresses, the applied
# lease kept once its files are gone (through a read, a restart, a lease
# taken by a daemon that was killed), and each client withdrawing its lease.
source "$(dirname "$0")/lib.sh"

start_upstream
start_kivsim
# Servers from the DHCP file, search domains from the DHCPv6 file; the static
# values must not be used.
set_config DNSLocalHostname 3-sw1 \
  DNSServerDiscovery Dhcp DNSServer.0.IPAddress 1-192.0.2.99 \
  DNSSearchListDiscovery Dhcpv6 DNSSearchList.0.DomainName 3-static.example
# Each file also holds the line that the other discovery value would take.
write_dhcp_files $'nameserver 127.0.0.2\nsearch v4.example\n' \
  $'nameserver fd00::99\n  search first.example\n'
start_configured_vaskel

expect_eq "forwarders from the DHCP file" "                127.0.0.2; " "$(forwarders_line)"
expect_file /etc/resolv.conf $'search first.example\nnameserver 127.0.0.1\n'
expect_eq "published lists" \
  "Oper.System.DNSSearchList=3-first.example
Oper.System.DNSServerList=1-127.0.0.2" "$(kivctl oper | grep -v AssignedHostname)"
# A read leaves the files for the next re-check.
[ -e "$DHCP_FILE" ] && [ -e "$DHCP6_FILE" ] || fail "the first read removed a DHCP file"
expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.

restarted_since() { [ "$(trace_count "restarting named")" -gt "$1" ]; }

# recheck IPV4_TEXT IPV6_TEXT FORWARDERS SEARCH: the DHCP clients write new
# files and signal; the daemon applies them, then removes both files.
recheck() {
  local restarts
  restarts=$(trace_count "restarting named")
  write_dhcp_files "$1" "$2"
  kill -USR1 "$VASKEL_PID"
  wait_for "the DHCP files removed after SIGUSR1" dhcp_files_gone
  # The files are gone as soon as the daemon takes them, before it applies
  # them; named's restart comes after the files are written.
  wait_for "named restarted after SIGUSR1" restarted_since "$restarts"
  expect_eq "forwarders after SIGUSR1" "                $3" "$(forwarders_line)"
  expect_file /etc/resolv.conf "search $4"$'\nnameserver 127.0.0.1\n'
  expect_eq "named restarts after SIGUSR1" $((restarts + 1)) "$(trace_count "restarting named")"
  wait_for "named running" named_running
  expect_ok "named-checkconf" named-checkconf -z /etc/named.conf
}

recheck $'nameserver fd00::53 127.0.0.2\n' $'search second.example other.example\n' \
  "fd00::53; 127.0.0.2; " "second.example other.example"
expect_eq "published server list" "Oper.System.DNSServerList=2-fd00::53,1-127.0.0.2" \
  "$(kivctl oper Oper.System.DNSServerList)"
expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.

# A read that changes nothing, then a re-check: what the DHCP clients just
# learned must still reach the files before they are removed.
unchanged=$(trace_count "activate_config: nothing to do, config didn't change")
commit
expect_eq "an unchanged read ends early" $((unchanged + 1)) \
  "$(trace_count "activate_config: nothing to do, config didn't change")"
recheck $'nameserver 127.0.0.2\n' $'search third.example\n' "127.0.0.2; " "third.example"

# Server tokens from the network that are not addresses never reach named.conf
# or a shell.
recheck 'nameserver 1.2.3.4;};include"/etc/x" $(touch${IFS}/tmp/canary) `touch${IFS}/tmp/canary` fd00::53'$'\n' \
  $'search fourth.example\n' "fd00::53; " "fourth.example"
expect_no_text /etc/named.conf include
expect_no_text /etc/named.conf touch
expect_absent /tmp/canary
trace_texts | grep -Fq 'read_resolv_conf: server=1.2.3.4;' && fail "the hostile token was taken as a server"
trace_texts | grep -Fq 'read_resolv_conf: ignored server 1.2.3.4;};include"/etc/x"' ||
  fail "the trace does not say that the hostile token was ignored"

# ---- The lease applied last stays in effect once its files are gone: after
# a read that changes the host name, and after a restart.
in_effect() {  # FORWARDERS SEARCH
  expect_eq "forwarders ($2)" "                $1" "$(forwarders_line)"
  expect_file /etc/resolv.conf "search $2"$'\nnameserver 127.0.0.1\n'
}
recheck $'nameserver 127.0.0.2\n' $'search fifth.example\n' "127.0.0.2; " "fifth.example"
set_config DNSLocalHostname 3-sw2
commit
in_effect "127.0.0.2; " "fifth.example"
expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.
expect_eq "published lists after a read" \
  "Oper.System.DNSSearchList=3-fifth.example
Oper.System.DNSServerList=1-127.0.0.2" "$(kivctl oper | grep -v AssignedHostname)"

kill "$VASKEL_PID"
wait_exit "$VASKEL_PID"
start_configured_vaskel
wait_for "named running" named_running
in_effect "127.0.0.2; " "fifth.example"
expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.

# A daemon killed while it held leases under its private names: the next one
# takes them back and applies them.
kill_vaskel
write_dhcp_files $'nameserver fd00::53\n' $'search sixth.example\n'
mv "$DHCP_FILE" "$DHCP_FILE.taken"
mv "$DHCP6_FILE" "$DHCP6_FILE.taken"
start_configured_vaskel
in_effect "fd00::53; " "sixth.example"
expect_absent "$DHCP_FILE.taken"
expect_absent "$DHCP6_FILE.taken"
wait_for "named running" named_running

# Each client withdraws its own lease (a file with no nameserver or search
# line, as the hooks write on lease loss): its list empties at once, the
# re-check ends, and nothing brings the old lease back. The files are gone
# once taken; named's restart comes once they are applied.
restarts=$(trace_count "restarting named")
write_dhcp_files '' $'search sixth.example\n'
kill -USR1 "$VASKEL_PID"
wait_for "the withdrawal taken" dhcp_files_gone
wait_for "named restarted after the withdrawal" restarted_since "$restarts"
in_effect "" "sixth.example"
expect_eq "published server list" "Oper.System.DNSServerList=0-" \
  "$(kivctl oper Oper.System.DNSServerList)"
expect_absent "$DHCP_FILE.applied"
wait_for "named running" named_running
restarts=$(trace_count "restarting named")
write_dhcp_files $'nameserver 127.0.0.2\n' $'# lease lost\n'
kill -USR1 "$VASKEL_PID"
wait_for "the second withdrawal taken" dhcp_files_gone
wait_for "named restarted after the second withdrawal" restarted_since "$restarts"
expect_eq "forwarders after the second client's withdrawal" "                127.0.0.2; " \
  "$(forwarders_line)"
expect_file /etc/resolv.conf $'nameserver 127.0.0.1\n'
expect_eq "published search list" "Oper.System.DNSSearchList=0-" \
  "$(kivctl oper Oper.System.DNSSearchList)"
set_config DNSLocalHostname 3-sw3
rm -f "$DHCP_FILE" "$DHCP6_FILE"
commit
expect_eq "forwarders after a read" "                127.0.0.2; " "$(forwarders_line)"
expect_file /etc/resolv.conf $'nameserver 127.0.0.1\n'

echo PASS
