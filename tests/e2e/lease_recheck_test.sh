# The DHCP re-check against hostile and racing lease files: the first
# re-check after start-up keeps the host name and local domain in effect;
# a lease file that is a link into a RAM disk is read through it and both
# stay; lease files that are links to anything but a regular file, or
# FIFOs, are refused without the daemon spinning or blocking; a lease
# written while a re-check is activating stays for the next re-check instead
# of being removed with the one read.
source "$(dirname "$0")/lib.sh"

forwarders_are() { [ "$(forwarders_line)" = "                $1" ]; }
refusals() { trace_count "read_resolv_conf: ignored $DHCP_FILE: not a regular file"; }
test_more_refusals() { [ "$(refusals)" -gt "$1" ]; }

start_upstream
start_kivsim
set_config DNSLocalHostname 3-sw1.corp.example DNSServerDiscovery Dhcp \
  DNSSearchList.0.DomainName 3-x.example
write_dhcp_files $'nameserver 127.0.0.2\n' ''
# named as the daemon finds it along PATH: the real one, which on demand
# writes a new lease and signals the daemon first (as a DHCP client would
# while the re-check restarts named). Each start is counted.
mkdir -p /run/fakebin
cat >/run/fakebin/named <<SCRIPT
#!/bin/sh
echo start >>/run/fakebin/named.starts
if [ -e /run/fakebin/write-lease ]; then
  rm -f /run/fakebin/write-lease
  printf 'nameserver 127.0.0.3\n' >$DHCP_FILE
  kill -USR1 \$(cat /run/fakebin/vaskel.pid)
fi
exec $(command -v named) "\$@"
SCRIPT
chmod 755 /run/fakebin/named
PATH=/run/fakebin:$PATH start_configured_vaskel
echo "$VASKEL_PID" >/run/fakebin/vaskel.pid
expect_file /etc/resolv.conf $'search corp.example x.example\nnameserver 127.0.0.1\n'

# ---- the first re-check after start-up: the host name stays as it is.
named_starts() { wc -l 2>/dev/null </run/fakebin/named.starts || echo 0; }
more_named_starts() { [ "$(named_starts)" -gt "$1" ]; }
starts=$(named_starts)
write_dhcp_files $'nameserver 127.0.0.4\n' ''
kill -USR1 "$VASKEL_PID"
wait_for "the DHCP files removed after SIGUSR1" dhcp_files_gone
# The files are gone as soon as the daemon takes them; named's restart comes
# once it has applied them. A lease written before that restart would be
# taken by it (below).
wait_for "named started by the first re-check" more_named_starts "$starts"
expect_eq "forwarders after the first re-check" "                127.0.0.4; " "$(forwarders_line)"
expect_file /etc/resolv.conf $'search corp.example x.example\nnameserver 127.0.0.1\n'
expect_eq "published host name" "Oper.System.Eth.0.AssignedHostname=3-sw1.corp.example" \
  "$(kivctl oper Oper.System.Eth.0.AssignedHostname)"
expect_eq "host-name event" "category=90 number=0 data=sw1.corp.example" "$(kivctl events 90)"
expect_eq "host name" sw1 "$(hostname)"

# ---- a lease written (and signalled) while the re-check restarts named.
touch /run/fakebin/write-lease
write_dhcp_files $'nameserver 127.0.0.5\n' ''
kill -USR1 "$VASKEL_PID"
wait_for "the lease written during the re-check applied" forwarders_are "127.0.0.3; "
wait_for "the DHCP files removed after the second re-check" dhcp_files_gone
trace_has "read_resolv_conf: server=127.0.0.5" || fail "the first of the two leases was never read"
wait_for "named running" named_running

# ---- a device that keeps its lease files on a RAM disk, linked into /etc:
# the lease is read through the link, and neither is removed; the client's
# withdrawal through the link empties the list.
mkdir -p /run/ram
rm -f "$DHCP_FILE" "$DHCP6_FILE"
ln -s /run/ram/resolv.conf.tarvex "$DHCP_FILE"
printf 'nameserver 127.0.0.6\n' >"$DHCP_FILE"
kill -USR1 "$VASKEL_PID"
wait_for "the lease behind the link applied" forwarders_are "127.0.0.6; "
[ -L "$DHCP_FILE" ] || fail "the link to the RAM disk was removed"
expect_file /run/ram/resolv.conf.tarvex $'nameserver 127.0.0.6\n'
printf '' >"$DHCP_FILE"
kill -USR1 "$VASKEL_PID"
wait_for "the withdrawal behind the link applied" forwarders_are ""
[ -L "$DHCP_FILE" ] || fail "the link to the RAM disk was removed"
wait_for "named running" named_running

# ---- lease files that are not regular files: refused, traced, and the
# daemon goes on answering.
for kind in link fifo; do
  rm -f "$DHCP_FILE" "$DHCP6_FILE"
  if [ "$kind" = link ]; then ln -s /dev/zero "$DHCP_FILE"; else mkfifo "$DHCP_FILE"; fi
  refused=$(refusals)
  kill -USR1 "$VASKEL_PID"
  wait_for "the $kind refused" test_more_refusals "$refused"
  # A spinning or blocked daemon could not answer the monitor.
  commit
done
# A regular lease replaces the FIFO; the flag still set applies it.
rm -f "$DHCP_FILE"
write_dhcp_files $'nameserver 127.0.0.2\n' ''
wait_for "the regular lease applied" forwarders_are "127.0.0.2; "
wait_for "the DHCP files removed" dhcp_files_gone

echo PASS
