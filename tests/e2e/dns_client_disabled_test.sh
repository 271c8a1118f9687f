# Disabling the DNS client stops named and removes /etc/resolv.conf and the
# two DHCP files; enabling it again brings both back.
source "$(dirname "$0")/lib.sh"

start_upstream
start_kivsim
set_config DNSLocalHostname 3-sw1.corp.example DNSServer.0.IPAddress 1-127.0.0.2
write_dhcp_files $'nameserver 127.0.0.2\n' $'nameserver fd00::53\n'
start_configured_vaskel
wait_for "named running" named_running
resolv_conf=$'search corp.example example.com\nnameserver 127.0.0.1\n'
expect_file /etc/resolv.conf "$resolv_conf"

set_config DNSClientEnable False
commit
wait_for "named stopped" named_stopped
expect_absent /etc/resolv.conf
expect_absent "$DHCP_FILE"
expect_absent "$DHCP6_FILE"

# Read again without a change: nothing to do while disabled either.
unchanged=$(trace_count "activate_config: nothing to do, config didn't change")
commit
expect_eq "an unchanged read while disabled ends early" $((unchanged + 1)) \
  "$(trace_count "activate_config: nothing to do, config didn't change")"

set_config DNSClientEnable True
commit
wait_for "named running again" named_running
expect_file /etc/resolv.conf "$resolv_conf"
expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.

echo PASS
