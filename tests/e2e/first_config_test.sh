# The first configuration, static servers on both families: the files that
# glibc, named and rndc read, the running named, the host name, what the
# daemon publishes, and a lookup that travels daemon -> its named -> the
# upstream server and back.
source "$(dirname "$0")/lib.sh"

start_upstream
start_kivsim
set_config DNSLocalHostname 3-sw1.corp.example \
  DNSServers 2 DNSServer.0.IPAddress 1-127.0.0.2 DNSServer.1.IPAddress 2-fd00::53 \
  DNSServer.2.IPAddress 0- \
  DNSSearchLists 3 DNSSearchList.0.DomainName 3-a.example \
  DNSSearchList.1.DomainName 3-corp.example DNSSearchList.2.DomainName 3-A.example.
start_configured_vaskel

# The local domain leads the search line; the entries equal to it or to an
# earlier entry (letter case and a final dot aside) are left out.
expect_file /etc/resolv.conf $'search corp.example a.example\nnameserver 127.0.0.1\n'
expect_mode /etc/resolv.conf 644

expect_eq "forwarders in /etc/named.conf" "                127.0.0.2; fd00::53; " "$(forwarders_line)"
expect_line /etc/named.conf "    listen-on { 127.0.0.1; };"
expect_line /etc/named.conf "    listen-on-v6 { ::1; };"
expect_ok "named-checkconf" named-checkconf -z /etc/named.conf
# Both carry the rndc key.
expect_mode /etc/named.conf 600
expect_mode /etc/rndc.conf 600

wait_for "named running" named_running
rndc_status=$(rndc -c /etc/rndc.conf status 2>&1) || fail "rndc status failed: $rndc_status"
grep -q "server is up and running" <<<"$rndc_status" || fail "rndc status: $rndc_status"

expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.

expect_eq "host name" sw1 "$(hostname)"
expect_eq "operational attributes" \
  "Oper.System.DNSSearchList=3-corp.example,3-a.example
Oper.System.DNSServerList=1-127.0.0.2,2-fd00::53
Oper.System.Eth.0.AssignedHostname=3-sw1.corp.example" "$(kivctl oper)"
expect_eq "host-name event" "category=90 number=0 data=sw1.corp.example" "$(kivctl events 90)"

echo PASS
