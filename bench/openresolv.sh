#!/usr/bin/env bash
# Prepares the comparison baseline of the activation benchmark: Debian's
# openresolv, downloaded with apt-get and unpacked into DIR, never installed.
# Every path its scripts use is pointed into DIR, so that running it touches
# nothing outside DIR:
#
#   DIR/pkg/sbin/resolvconf        the command
#   DIR/pkg/lib/resolvconf/        its subscribers (libc: resolv.conf; named)
#   DIR/etc/resolvconf.conf        its configuration
#   DIR/run/                       its state
#   DIR/out/                       what it writes: resolv.conf, named.options, named.zones
#   DIR/input-a, DIR/input-b       the two lease texts the benchmark alternates
#
# The configuration has it do what the daemon does on a search-list change
# with DHCP-learned servers: regenerate resolv.conf (pointing at the local
# named) and the named subscriber's files (the learned servers as
# forwarders), restarting no service. Only the local named counts as a local
# server, so that the upstream on 127.0.0.2 is a forwarder as it is for the
# daemon. Subscribers for servers the switch does not run are disabled.
#
#   bench/openresolv.sh DIR     (needs the network the first time)
set -euo pipefail
dir=$1
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

if [ ! -x "$dir/deb/sbin/resolvconf" ]; then
  rm -rf "$dir/deb" "$dir"/openresolv_*.deb
  (cd "$dir" && apt-get download openresolv >"$dir/download.log" 2>&1) || {
    echo "bench: cannot download openresolv with apt-get (see $dir/download.log)" >&2
    exit 1
  }
  dpkg -x "$dir"/openresolv_*.deb "$dir/deb"
fi

# The scripts to run, made afresh from the unpacked package with every fixed
# path rewritten.
rm -rf "$dir/pkg" "$dir/run"
mkdir -p "$dir/pkg/sbin" "$dir/pkg/lib"
cp -a "$dir/deb/lib/resolvconf" "$dir/pkg/lib/"
cp -a "$dir/deb/sbin/resolvconf" "$dir/pkg/sbin/"
for f in "$dir/pkg/sbin/resolvconf" "$dir"/pkg/lib/resolvconf/* "$dir"/pkg/lib/resolvconf/libc.d/*; do
  [ -f "$f" ] || continue
  sed -i -e "s|^SYSCONFDIR=/etc|SYSCONFDIR=$dir/etc|" \
      -e "s|^LIBEXECDIR=/lib/resolvconf|LIBEXECDIR=$dir/pkg/lib/resolvconf|" \
      -e "s|^VARDIR=/run/resolvconf|VARDIR=$dir/run/resolvconf|" \
      -e "s|\"/etc\"/resolvconf.conf|\"$dir/etc\"/resolvconf.conf|g" \
      -e "s|\"/etc/resolvconf.conf\"|\"$dir/etc/resolvconf.conf\"|g" \
      -e "s|/sbin/resolvconf|$dir/pkg/sbin/resolvconf|g" \
      -e "s|/var/run/|$dir/run/|g" \
      -e "s|resolv_conf:=/etc/resolv.conf|resolv_conf:=$dir/out/resolv.conf|" "$f"
done
# Nothing it writes may be named outside DIR.
if grep -hE '(^|[^/])"?/etc"?/resolv|^(SYSCONFDIR|LIBEXECDIR|VARDIR)=/' \
     "$dir/pkg/sbin/resolvconf" "$dir"/pkg/lib/resolvconf/libc "$dir"/pkg/lib/resolvconf/named |
     grep -v "$dir" | grep -vq '^[[:space:]]*#'; then
  echo "bench: openresolv still names a path outside $dir" >&2
  exit 1
fi

mkdir -p "$dir/etc" "$dir/run" "$dir/out"
cat >"$dir/etc/resolvconf.conf" <<EOF
resolv_conf=$dir/out/resolv.conf
name_servers=127.0.0.1
local_nameservers="127.0.0.1 ::1"
named_options=$dir/out/named.options
named_zones=$dir/out/named.zones
named_restart=true
libc_restart=true
dnsmasq=NO
unbound=NO
pdnsd=NO
pdns_recursor=NO
EOF
printf 'search corp.example lab example.org\nnameserver 127.0.0.2\nnameserver fd00::53\n' >"$dir/input-a"
printf 'search corp.example lab example.net\nnameserver 127.0.0.2\nnameserver fd00::53\n' >"$dir/input-b"
echo "$dir/pkg/sbin/resolvconf"
