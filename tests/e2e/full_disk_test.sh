# A full /etc: a configuration change that would rewrite /etc/resolv.conf
# and /etc/named.conf cannot write their temporary files. Each installed file
# keeps its old content whole, no temporary file is left behind, the
# failures are traced and raise the alarm pair, and named still answers with
# the old configuration. Once there is room again, a commit installs the new
# files.
source "$(dirname "$0")/lib.sh"

start_upstream
start_kivsim
set_config DNSServer.0.IPAddress 1-127.0.0.2 DNSSearchLists 1 DNSSearchList.0.DomainName 3-a.example
start_configured_vaskel
wait_for "named running" named_running
expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.
expect_eq "alarms before the fault" "" "$(kivctl alarms)"

old=$E2E_LOGS/old
mkdir -p "$old"
cp -p /etc/resolv.conf /etc/named.conf /etc/rndc.conf "$old"/

# A second overlay over the sandbox's /etc whose private layer lives on a
# 64 kB tmpfs, then filled: every new file in /etc can be created but not
# written.
full=/run/full
mkdir -p "$full"
mount -t tmpfs -o size=64k,mode=0755 tmpfs "$full" || fail "cannot mount a small tmpfs"
mkdir -p "$full/upper" "$full/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$full/upper,workdir=$full/work" /etc ||
  fail "cannot stack an overlay on /etc"
dd if=/dev/zero of="$full/filler" bs=4k >/dev/null 2>&1
expect_eq "room left in /etc" 0 "$(df --output=avail "$full" | tail -n 1 | tr -d ' ')"

# expect_no_temporaries: nothing named *.tmp in /etc.
expect_no_temporaries() {
  expect_eq "temporary files in /etc" "" "$(find /etc -maxdepth 1 -name '*.tmp' -printf '%f\n')"
}

# A second server and another search domain change both files.
set_config DNSServer.1.IPAddress 2-fd00::53 DNSSearchLists 2 DNSSearchList.1.DomainName 3-b.example
commit
for file in resolv.conf named.conf rndc.conf; do
  cmp -s "$old/$file" "/etc/$file" ||
    fail "/etc/$file changed on a full /etc:
$(diff -u "$old/$file" "/etc/$file" | tail -n +3)"
done
expect_no_temporaries
trace_has "write_named_conf: write of /etc/named.conf.tmp failed, errno=28" ||
  fail "no trace of the failed write of /etc/named.conf.tmp"
trace_has "write_resolv_conf: write of /etc/resolv.conf.tmp failed, errno=28" ||
  fail "no trace of the failed write of /etc/resolv.conf.tmp"
expect_eq "alarms after the failed writes" \
  "from=vas_kel kind=0 id=0x10050034 args=-1,-1,-1,-1 text=System resource error - contact technical support
from=vas_kel kind=16 id=0x00000000 args=-1,-1,-1,-1 text=write_named_conf: write of /etc/named.conf.tmp failed, errno=28
from=vas_kel kind=0 id=0x10050034 args=-1,-1,-1,-1 text=System resource error - contact technical support
from=vas_kel kind=16 id=0x00000000 args=-1,-1,-1,-1 text=write_resolv_conf: write of /etc/resolv.conf.tmp failed, errno=28" \
  "$(kivctl alarms)"
wait_for "named running" named_running
expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.

# Room again: the same configuration, read once more, is installed.
rm -f "$full/filler"
commit
expect_file /etc/resolv.conf $'search a.example b.example\nnameserver 127.0.0.1\n'
expect_eq "forwarders in /etc/named.conf" "                127.0.0.2; fd00::53; " "$(forwarders_line)"
expect_ok "named-checkconf" named-checkconf -z /etc/named.conf
expect_no_temporaries
wait_for "named running" named_running
expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.

echo PASS
