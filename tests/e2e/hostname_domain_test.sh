# The host-name value carries the local domain that leads the search line of
# /etc/resolv.conf: a change of the domain alone must reach the file, and
# the domain in effect always follows the current host-name value.
source "$(dirname "$0")/lib.sh"

start_kivsim
set_config DNSLocalHostname 3-sw1.a.example DNSSearchList.0.DomainName 3-x.example
start_configured_vaskel
expect_file /etc/resolv.conf $'search a.example x.example\nnameserver 127.0.0.1\n'

set_config DNSLocalHostname 3-sw1.b.example
commit
expect_file /etc/resolv.conf $'search b.example x.example\nnameserver 127.0.0.1\n'
expect_eq "published search list" "Oper.System.DNSSearchList=3-b.example,3-x.example" \
  "$(kivctl oper Oper.System.DNSSearchList)"
expect_eq "published host name" "Oper.System.Eth.0.AssignedHostname=3-sw1.b.example" \
  "$(kivctl oper Oper.System.Eth.0.AssignedHostname)"
expect_eq "host-name event" "category=90 number=0 data=sw1.b.example" "$(kivctl events 90)"
expect_eq "host name" sw1 "$(hostname)"

# Read again without a change: nothing to do, and the domain stays.
unchanged=$(trace_count "activate_config: nothing to do, config didn't change")
commit
expect_eq "an unchanged read ends early" $((unchanged + 1)) \
  "$(trace_count "activate_config: nothing to do, config didn't change")"
expect_file /etc/resolv.conf $'search b.example x.example\nnameserver 127.0.0.1\n'

# A host name without a domain: no local domain any more.
set_config DNSLocalHostname 3-sw2
commit
expect_file /etc/resolv.conf $'search x.example\nnameserver 127.0.0.1\n'
expect_eq "host name" sw2 "$(hostname)"

echo PASS
