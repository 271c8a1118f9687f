# The shipped DHCP hooks under real DHCP clients: a veth pair between the
# sandbox and a network namespace of the client's own, ISC's DHCP server
# handing out two name servers and a search list (DHCP and DHCPv6), and, in
# turn, ISC dhclient with the exit hook installed where dhclient-script
# sources it, BusyBox udhcpc with a script that sources udhcpc.script, and
# dhclient -6. Each time the daemon, with DHCP discovery, applies the servers
# and the domains the server handed out (a short name resolves through the
# search list), and releasing the lease withdraws them.
source "$(dirname "$0")/lib.sh"

for tool in dhcpd dhclient busybox; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit 77; }
done
busybox udhcpc --help >/dev/null 2>&1 || { echo "SKIP: busybox has no udhcpc"; exit 77; }

readonly DHCP_RUN=/run/dhcp
mkdir -p "$DHCP_RUN"
# Run in the client's namespace (in the background, without this function,
# so that $! is the client itself).
client() { ip netns exec client "$@"; }

# ---- the link: the server's end here, the client's in its own namespace
ip netns add client || fail "cannot make the client's network namespace"
ip link add vsrv type veth peer name vcli netns client || fail "cannot make the veth pair"
# No duplicate address detection: the addresses are usable at once.
sysctl -qw net.ipv6.conf.vsrv.accept_dad=0
client sysctl -qw net.ipv6.conf.vcli.accept_dad=0
ip addr add 10.99.0.1/24 dev vsrv
ip -6 addr add fd99::1/64 dev vsrv nodad
ip link set vsrv up
client ip link set lo up
client ip link set vcli up

# ---- the DHCP server, for DHCP and DHCPv6. The second server of each list
# answers nothing: named asks the first.
cat >"$DHCP_RUN/dhcpd.conf" <<'CONF'
default-lease-time 600;
max-lease-time 600;
authoritative;
subnet 10.99.0.0 netmask 255.255.255.0 {
  range 10.99.0.50 10.99.0.60;
  option domain-name-servers 127.0.0.2, 127.0.0.3;
  option domain-search "lab", "corp.example";
}
CONF
cat >"$DHCP_RUN/dhcpd6.conf" <<'CONF'
default-lease-time 600;
preferred-lifetime 300;
subnet6 fd99::/64 {
  range6 fd99::100 fd99::1ff;
  option dhcp6.name-servers fd00::53, fd99::1;
  option dhcp6.domain-search "lab", "v6.example";
}
CONF
for family in 4 6; do
  suffix=${family/4/}
  touch "$DHCP_RUN/dhcpd$suffix.leases"
  dhcpd -$family -f -q -cf "$DHCP_RUN/dhcpd$suffix.conf" -lf "$DHCP_RUN/dhcpd$suffix.leases" \
    -pf "$DHCP_RUN/dhcpd$suffix.pid" vsrv >"$E2E_LOGS/dhcpd$suffix.log" 2>&1 &
  e2e_pids+=($!)
done

# ---- dhclient's script as on a switch: the shipped hook among its exit
# hooks; /etc/resolv.conf is the daemon's, so dhclient-script leaves it be.
cp "$SOURCE_DIR/dist/dhclient-exit-hook" /etc/dhcp/dhclient-exit-hooks.d/vaskel
echo 'make_resolv_conf() { :; }' >/etc/dhcp/dhclient-enter-hooks.d/zz-e2e-leave-resolv-conf
printf 'request subnet-mask, domain-name, domain-name-servers, domain-search;\n' \
  >"$DHCP_RUN/dhclient.conf"
printf 'request dhcp6.name-servers, dhcp6.domain-search;\n' >"$DHCP_RUN/dhclient6.conf"
# dhclient's options for DHCP and DHCPv6: the files of the family.
dhclient4=(-4 -cf "$DHCP_RUN/dhclient.conf" -lf "$DHCP_RUN/dhclient.leases" -pf "$DHCP_RUN/dhclient.pid")
dhclient6=(-6 -cf "$DHCP_RUN/dhclient6.conf" -lf "$DHCP_RUN/dhclient6.leases" -pf "$DHCP_RUN/dhclient6.pid")

# ---- udhcpc's script: the interface, then the shipped hook, sourced; a line
# after it shows that the hook let the script go on.
cat >"$DHCP_RUN/udhcpc-script" <<SCRIPT
#!/bin/sh
case \$1 in
bound | renew) ip -4 addr flush dev "\$interface"; ip addr add "\$ip/\${mask:-24}" dev "\$interface" ;;
deconfig) ip -4 addr flush dev "\$interface" ;;
esac
. "$SOURCE_DIR/dist/udhcpc.script" "\$@"
echo "\$1" >>"$DHCP_RUN/udhcpc-script.ran"
SCRIPT
chmod 755 "$DHCP_RUN/udhcpc-script"

start_upstream
start_kivsim
set_config DNSLocalHostname 3-sw1 DNSServerDiscovery Dhcp DNSSearchListDiscovery Dhcp
start_configured_vaskel
wait_for "named running" named_running

forwarders_are() { [ "$(forwarders_line)" = "                $1" ]; }
resolv_conf_is() { printf '%s' "$1" | cmp -s - /etc/resolv.conf; }
# applied FORWARDERS SEARCH: what the daemon applied from the lease.
applied() {
  wait_for "the lease's servers applied" forwarders_are "$1"
  wait_for "the lease's domains applied" resolv_conf_is "search $2"$'\nnameserver 127.0.0.1\n'
  wait_for "named running" named_running
  expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www
}
# withdrawn: the servers and domains the lease brought are gone.
withdrawn() {
  wait_for "the lease's servers withdrawn" forwarders_are ""
  expect_file /etc/resolv.conf $'nameserver 127.0.0.1\n'
  expect_eq "published lists" $'Oper.System.DNSSearchList=0-\nOper.System.DNSServerList=0-' \
    "$(kivctl oper | grep -v AssignedHostname)"
}

# ---- ISC dhclient (DHCP)
ip netns exec client dhclient "${dhclient4[@]}" -d -1 vcli >"$E2E_LOGS/dhclient.log" 2>&1 &
e2e_pids+=($!)
applied "127.0.0.2; 127.0.0.3; " "lab corp.example"
expect_eq "published lists" \
  $'Oper.System.DNSSearchList=3-lab,3-corp.example\nOper.System.DNSServerList=1-127.0.0.2,1-127.0.0.3' \
  "$(kivctl oper | grep -v AssignedHostname)"
client dhclient "${dhclient4[@]}" -r vcli >>"$E2E_LOGS/dhclient.log" 2>&1 ||
  fail "dhclient -r failed"
withdrawn

# ---- BusyBox udhcpc (DHCP); SIGUSR2 releases the lease
ip netns exec client busybox udhcpc -f -i vcli -s "$DHCP_RUN/udhcpc-script" -O search -t 5 -T 1 -A 1 \
  >"$E2E_LOGS/udhcpc.log" 2>&1 &
udhcpc=$!
e2e_pids+=($udhcpc)
applied "127.0.0.2; 127.0.0.3; " "lab corp.example"
kill -USR2 "$udhcpc"
withdrawn
grep -qx deconfig <(tail -n 1 "$DHCP_RUN/udhcpc-script.ran") ||
  fail "udhcpc's script did not go on after the hook: $(cat "$DHCP_RUN/udhcpc-script.ran")"
kill "$udhcpc"

# ---- ISC dhclient -6 (DHCPv6)
set_config DNSServerDiscovery Dhcpv6 DNSSearchListDiscovery Dhcpv6
commit
ip netns exec client dhclient "${dhclient6[@]}" -d -1 vcli >"$E2E_LOGS/dhclient6.log" 2>&1 &
e2e_pids+=($!)
applied "fd00::53; fd99::1; " "lab v6.example"
expect_eq "published lists" \
  $'Oper.System.DNSSearchList=3-lab,3-v6.example\nOper.System.DNSServerList=2-fd00::53,2-fd99::1' \
  "$(kivctl oper | grep -v AssignedHostname)"
client dhclient "${dhclient6[@]}" -r vcli >>"$E2E_LOGS/dhclient6.log" 2>&1 ||
  fail "dhclient -6 -r failed"
withdrawn

echo PASS
