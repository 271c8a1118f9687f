#!/usr/bin/env bash
# The slow-upstream part of the benchmark run, inside scripts/sandbox (called
# by bench/inside.sh once everything else has been measured): the daemon's
# named is pointed at a server that takes every query and never answers, and
# a hosts-file name and a commit are timed alone and then with 8 slow names
# outstanding (bench/slow_lookups.cpp). Then how long the daemon's resolver
# threads take to end once the slow names are gone. Measurements go to
# stdout as "sample"/"value" lines.
#
#   bench/slow_lookups.sh BUILD_DIR VASKEL_PID full|quick
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin=$1
vaskel=$2
mode=$3
[ -n "${SANDBOX:-}" ] || { echo "bench: runs only inside scripts/sandbox" >&2; exit 2; }
if [ "$mode" = quick ]; then count=20; else count=200; fi
step() { echo "bench: $*" >&2; }
fail() { echo "bench: $*" >&2; exit 1; }
kivctl() { "$bin/kivctl" "$@"; }
threads() { ls "/proc/$vaskel/task" | wc -l; }

"$here/scripts/silent-dns" 127.0.0.3 >/run/silent-dns.log 2>&1 &
silent=$!
trap 'kill $silent 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q listening /run/silent-dns.log && break; sleep 0.1; done
grep -q listening /run/silent-dns.log || fail "the silent server did not start"
echo "192.0.2.99 fast.bench" >>/etc/hosts

# The servers from the DHCP client's file, so that the timed commits (a
# search-list change) do not restart named.
printf 'nameserver 127.0.0.3\n' >/etc/resolv.conf.tarvex
kivctl config set Global.Network.DNSServerDiscovery Dhcp >/dev/null
kivctl commit >/dev/null || fail "the commit to the silent server failed"
for _ in $(seq 100); do
  grep -q "127.0.0.3;" /etc/named.conf && pidof named >/dev/null && break
  sleep 0.1
done
grep -q "127.0.0.3;" /etc/named.conf || fail "named.conf does not forward to the silent server"

step "a hosts-file name and a commit, alone and with 8 slow names outstanding ($count each)"
echo "value threads_before_slow $(threads)"
"$bin/bench/slow_lookups" --fast fast.bench --outstanding 8 --count "$count" \
  --key Global.Network.DNSSearchList.1.DomainName --value 3-example.org --value 3-example.net
echo "value threads_with_slow $(threads)"

step "until the resolver threads end after the slow names"
t0=$(date +%s%N)
for _ in $(seq 600); do [ "$(threads)" = 1 ] && break; sleep 0.1; done
echo "value threads_after_slow $(threads)"
echo "value threads_gone_after_s $(awk -v d=$(( $(date +%s%N) - t0 )) 'BEGIN {print d / 1e9}')"
