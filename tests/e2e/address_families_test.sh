# The enabled address families choose the local zone linked to
# /var/named/localhost, named's command line, the name-server line of
# /etc/resolv.conf, the forwarders and what a lookup asks for. One daemon
# goes through every pairing in turn, back to dual stack at the end.
source "$(dirname "$0")/lib.sh"

start_upstream
start_kivsim
set_config DNSLocalHostname 3-sw1 \
  DNSServer.0.IPAddress 1-127.0.0.2 DNSServer.1.IPAddress 2-fd00::53 \
  DNSSearchList.0.DomainName 0-
start_configured_vaskel

both=$'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10'
v4=$'result=0 count=1\n2 2 17 192.0.2.10'
v6=$'result=0 count=1\n10 2 17 2001:db8::10'
not_running=$'result=-1 count=0'

# check IPV4 IPV6 ZONE COMMAND_LINE RESOLV_CONF FORWARDERS LOOKUP: after a
# read of these enable values, /var/named/localhost is ZONE (- for none),
# named runs as COMMAND_LINE (- for not at all), and so on.
check() {
  local ipv4=$1 ipv6=$2 zone=$3 command_line=$4 resolv_conf=$5 forwarders=$6 answer=$7
  local row="IPv4Enable=$ipv4 IPv6Enable=$ipv6"
  set_config IPv4Enable "$ipv4" IPv6Enable "$ipv6"
  commit
  if [ "$zone" = - ]; then
    # named is not run, and its zone "localhost" has no file.
    expect_absent /var/named/localhost
    expect_ok "$row: named-checkconf" named-checkconf /etc/named.conf
  else
    expect_ok "$row: named-checkconf" named-checkconf -z /etc/named.conf
    [ /var/named/localhost -ef "/var/named/$zone" ] ||
      fail "$row: /var/named/localhost is not $zone: $(ls -li /var/named)"
  fi
  if [ "$command_line" = - ]; then
    wait_for "$row: named stopped" named_stopped
  else
    wait_for "$row: named running" named_running
    expect_eq "$row: named's command line" "$command_line" "$(named_cmdline)"
  fi
  expect_file /etc/resolv.conf "$resolv_conf"
  expect_eq "$row: forwarders" "$forwarders" "$(forwarders_line)"
  expect_lookup "$answer" www.lab.
}

check True True localhost.dualstack.forward "named -c /etc/named.conf" \
  $'nameserver 127.0.0.1\n' "                127.0.0.2; fd00::53; " "$both"
check True False localhost.v4.forward "named -4 -c /etc/named.conf" \
  $'nameserver 127.0.0.1\n' "                127.0.0.2; " "$v4"
# Explicit hints are followed even for a disabled family.
expect_lookup "$v6" www.lab. --family 10 --socktype 2
check False True localhost.v6.forward "named -6 -c /etc/named.conf" \
  $'nameserver ::1\n' "                fd00::53; " "$v6"
check False False - - "" "                " "$not_running"
check True True localhost.dualstack.forward "named -c /etc/named.conf" \
  $'nameserver 127.0.0.1\n' "                127.0.0.2; fd00::53; " "$both"

echo PASS
