#!/bin/bash
# The DHCP-client hooks of dist/ (odhcp6c's through udhcpc's), sourced as their clients' scripts source
# them, under every shell a switch may have (dash, bash, BusyBox sh): what
# they write for leases as a hostile or careless DHCP server sends them (file
# names to expand, line ends inside values, addresses that are not),
# the empty file that withdraws a lost lease, the daemon signalled each time,
# a lease file that is a link written where it leads, and the sourcing
# script going on afterwards with its own variables and options untouched.
set -u
source "$(dirname "$0")/../support/process_lib.sh"

dist=${SOURCE_DIR:?}/dist
shells=()
for shell in dash bash "busybox sh"; do
  command -v "${shell%% *}" >/dev/null && shells+=("$shell")
done
[ ${#shells[@]} -gt 0 ] || { echo "no shell to run the hooks"; exit 77; }

mkdir -p "$tmp/bin" "$tmp/cwd" "$tmp/ram"
# A stand-in for the daemon, whose name is vaskel: it ends with 42 at SIGUSR1.
cp "$(command -v bash)" "$tmp/bin/vaskel"
stand_in='trap "kill \$s; exit 42" USR1; trap "kill \$s; exit 0" TERM
  sleep 30 >/dev/null 2>&1 & s=$!; : >"$0"; wait $s'
# What an unquoted "*" would expand to in the hook's folder.
touch "$tmp/cwd/203.0.113.66"

# sourced SHELL HOOK ARG... (its environment set by the caller): sources
# HOOK from a script with an IFS of its own and variables of the names the
# hooks use, and says whether that script went on with all of it untouched.
sourced() {
  local shell=$1
  shift
  (cd "$tmp/cwd" && $shell -c '
    IFS=" "; word=mine; line=mine; file=mine; pid=mine; before=$-
    . "$0"
    echo "after $?"
    [ "$-" = "$before" ] || echo "options $before became $-"
    [ "$IFS" = " " ] || echo "IFS changed"
    [ "$word$line$file$pid" = minemineminemine ] || echo "variables changed"' "$@")
}

# check NAME FILE EXPECTED [VAR=VALUE...] HOOK [ARG...]: under every shell,
# the hook sourced with that environment leaves exactly EXPECTED in the lease
# file FILE (- for no file written, and no signal) and signals the daemon.
check() {
  local name=$1 file=$2 want=$3 shell daemon out status
  shift 3
  local assignments=()
  while [[ $1 == *=* ]]; do
    assignments+=("$1")
    shift
  done
  for shell in "${shells[@]}"; do
    local what="$shell: $name"
    rm -rf "$tmp/etc"
    mkdir -p "$tmp/etc"
    rm -f "$tmp/ready"
    "$tmp/bin/vaskel" -c "$stand_in" "$tmp/ready" &
    daemon=$!
    until_ok "the stand-in ready" test -e "$tmp/ready"
    pids+=("$daemon")
    echo "$daemon" >"$tmp/vaskel.pid"
    out=$(
      export VASKEL_ETC="$tmp/etc" VASKEL_PID_FILE="$tmp/vaskel.pid"
      for assignment in "${assignments[@]}"; do export "${assignment?}"; done
      sourced "$shell" "$@" 2>&1
    )
    [ "$out" = "after 0" ] || fail "$what: the sourcing script saw: $out"
    if [ "$file" = - ]; then
      [ -z "$(ls "$tmp/etc")" ] || fail "$what: wrote $(ls "$tmp/etc")"
      kill "$daemon"
      continue
    fi
    [ "$(ls "$tmp/etc")" = "$file" ] || fail "$what: wrote $(ls "$tmp/etc"), not $file alone"
    [ "$(cat "$tmp/etc/$file")" = "$want" ] || fail "$what: $file holds
$(cat "$tmp/etc/$file")
wanted
$want"
    wait "$daemon"
    status=$?
    [ "$status" = 42 ] || fail "$what: the daemon ended with $status, not by SIGUSR1"
  done
}

nl=$'\n'
servers="* 192.0.2.1 01.2.3.4 256.1.1.1 1.2.3 1.2.3.4;x \$(id) 2001:db8::1 fe80::1%eth0 1::2::3 :1 ::ffff:192.0.2.3"
search="a.example${nl}nameserver 203.0.113.66 b"$'\x01'"c *.example d_e.example."
taken="nameserver 192.0.2.1${nl}nameserver 2001:db8::1${nl}nameserver ::ffff:192.0.2.3
search a.example nameserver 203.0.113.66 d_e.example."
long=$(printf 'x%.0s' $(seq 59))
v4=resolv.conf.tarvex
v6=resolv.conf.tarvex.v6
dhclient=$dist/dhclient-exit-hook
udhcpc=$dist/udhcpc.script

check "dhclient, hostile values" $v4 "$taken" reason=BOUND "new_domain_name_servers=$servers" \
  "new_domain_search=$search" "$dhclient"
# 255 characters exactly with the first four; the fifth would not fit.
check "dhclient, a search line of at most 255 characters" $v4 "search ${long}y.a $long.b $long.c $long.d" \
  reason=RENEW "new_domain_search=${long}y.a $long.b $long.c $long.d $long.e" "$dhclient"
check "dhclient, the domain name when no search list" $v4 "nameserver 192.0.2.2${nl}search lab.example" \
  reason=REBIND new_domain_name_servers=192.0.2.2 new_domain_name=lab.example "$dhclient"
check "dhclient DHCPv6" $v6 "nameserver 2001:db8::53${nl}search v6.example" reason=BOUND6 \
  "new_dhcp6_name_servers=2001:db8::53 *" new_dhcp6_domain_search=v6.example "$dhclient"
check "dhclient, a lease of neither servers nor domains" $v4 "" reason=BOUND "$dhclient"
for reason in EXPIRE FAIL RELEASE STOP; do
  check "dhclient $reason" $v4 "" reason=$reason new_domain_name_servers=192.0.2.1 \
    old_domain_name_servers=192.0.2.1 "$dhclient"
done
for reason in EXPIRE6 RELEASE6 STOP6; do
  check "dhclient $reason" $v6 "" reason=$reason old_dhcp6_name_servers=2001:db8::53 "$dhclient"
done
check "dhclient PREINIT" - "" reason=PREINIT "$dhclient"
check "udhcpc bound, hostile values" $v4 "$taken" "dns=$servers" "search=$search" "$udhcpc" bound
check "udhcpc renew, the domain when no search list" $v4 "nameserver 192.0.2.3${nl}search c.example" \
  dns=192.0.2.3 domain=c.example "$udhcpc" renew
check "udhcpc deconfig" $v4 "" dns=192.0.2.3 "$udhcpc" deconfig
check "udhcpc6 bound, known by its address" $v6 "nameserver 2001:db8::3" ipv6=2001:db8::99 \
  dns=2001:db8::3 "$udhcpc" bound
check "udhcpc6 deconfig, known by its script" $v6 "" VASKEL_FAMILY=6 "$udhcpc" deconfig
check "udhcpc leasefail" - "" "$udhcpc" leasefail
odhcp6c=$dist/odhcp6c.user
for state in bound informed updated rebound ra-updated; do
  check "odhcp6c $state, hostile values" $v6 "$taken" VASKEL_UDHCPC_HOOK="$udhcpc" "RDNSS=$servers" \
    "DOMAINS=$search" "$odhcp6c" wan6 $state
done
for state in started unbound stopped; do
  check "odhcp6c $state" $v6 "" VASKEL_UDHCPC_HOOK="$udhcpc" RDNSS=2001:db8::3 "$odhcp6c" wan6 $state
done
check "odhcp6c, an unknown state" - "" VASKEL_UDHCPC_HOOK="$udhcpc" RDNSS=2001:db8::3 "$odhcp6c" wan6 unknown
check "odhcp6c without the udhcpc hook" - "" VASKEL_UDHCPC_HOOK=/nonexistent RDNSS=2001:db8::3 "$odhcp6c" wan6 bound

# A device that keeps the lease file on a RAM disk, linked into /etc: the
# lease goes where the link leads, and the link stays.
for shell in "${shells[@]}"; do
  rm -rf "$tmp/etc" "$tmp/ram"
  mkdir -p "$tmp/etc" "$tmp/ram"
  ln -s "$tmp/ram/lease" "$tmp/etc/$v4"
  env VASKEL_ETC="$tmp/etc" VASKEL_PID_FILE=/nonexistent dns=192.0.2.7 $shell "$udhcpc" bound ||
    fail "$shell: udhcpc.script through a link failed"
  [ -L "$tmp/etc/$v4" ] && [ "$(cat "$tmp/ram/lease")" = "nameserver 192.0.2.7" ] ||
    fail "$shell: through a link: $(ls -l "$tmp/etc/$v4"; cat "$tmp/ram/lease")"
  [ "$(ls "$tmp/ram")" = lease ] || fail "$shell: left beside the RAM disk's lease: $(ls "$tmp/ram")"
done

echo PASS
