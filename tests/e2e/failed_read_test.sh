# A configuration read in which a value fails is not applied: the
# configuration in effect stays (its files, named, the host name, the
# answers), the monitor's acknowledgement carries a non-zero result, and the
# trace and the application log name the attribute; the next whole read is
# applied.
source "$(dirname "$0")/lib.sh"

applog_has() { kivctl applog | grep -F -- "$1"; }

start_upstream
start_kivsim
set_config DNSLocalHostname 3-sw1.corp.example DNSServer.0.IPAddress 1-127.0.0.2
start_configured_vaskel
wait_for "named running" named_running
resolv_conf=$(cat /etc/resolv.conf)
named_conf=$(cat /etc/named.conf)
named=$(named_pid)

# A changed configuration of which one attribute cannot be read.
set_config DNSLocalHostname 3-sw2.other.example DNSServer.0.IPAddress 1-127.0.0.9
expect_ok "unset" kivctl config unset Global.Network.DNSServerDiscovery
expect_eq "kivctl commit" "vas_kel result=1" "$(kivctl commit 2>&1)"
failure="Global.Network.DNSServerDiscovery could not be read (status 0x2)"
trace_has "rk_resp_callback: $failure: the configuration in effect stays" ||
  fail "the trace does not name the attribute"
wait_for "the application log naming the attribute" applog_has \
  "DNS configuration not applied: $failure; the configuration in effect stays"
expect_eq "resolv.conf" "$resolv_conf" "$(cat /etc/resolv.conf)"
expect_eq "named.conf" "$named_conf" "$(cat /etc/named.conf)"
expect_eq "named left running" "$named" "$(named_pid)"
expect_eq "host name" sw1 "$(hostname)"
expect_eq "published host name" "Oper.System.Eth.0.AssignedHostname=3-sw1.corp.example" \
  "$(kivctl oper Oper.System.Eth.0.AssignedHostname)"
expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.

# The attribute back: the whole read is applied and acknowledged with 0.
set_config DNSServerDiscovery Static
commit
expect_eq "host name" sw2 "$(hostname)"
expect_eq "forwarders" "                127.0.0.9; " "$(forwarders_line)"

echo PASS
