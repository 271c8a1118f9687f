#!/usr/bin/env bash
# The lookup service a Linux machine would run instead of the daemon's
# (systemd-resolved, asked over its varlink socket), as the peer of the
# lookup benchmark. Debian's package is downloaded with apt-get and unpacked
# into DIR, never installed (an installed one would take over the machine's
# /etc/resolv.conf); it runs only inside scripts/sandbox.
#
#   bench/resolved.sh prepare DIR   download and unpack (needs the network once)
#   bench/resolved.sh start DIR     inside the sandbox: start it, forwarding to
#                                   the upstream name server on 127.0.0.2;
#                                   prints its PID once it answers
#   bench/resolved.sh stop PID      inside the sandbox: stop it, remove its link
#
# In the sandbox it gets what its unit and Debian's package would give it: a
# systemd-resolve user and group (in the sandbox's /etc), its runtime folder
# owned by that user, and a resolved.conf with the upstream server, no stub
# listener, no LLMNR, no multicast DNS, no DNSSEC. It takes the network for
# down, and answers every DNS name with NetworkDown, while only loopback is
# up: a veth pair with an address and a default route stands in for the
# switch's uplink.
set -euo pipefail
verb=${1:-}
socket=/run/systemd/resolve/io.systemd.Resolve
case "$verb" in
  prepare)
    dir=$2
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    if [ ! -x "$dir/deb/lib/systemd/systemd-resolved" ]; then
      rm -rf "$dir/deb" "$dir"/systemd-resolved_*.deb
      (cd "$dir" && apt-get download systemd-resolved >"$dir/download.log" 2>&1) || {
        echo "bench: cannot download systemd-resolved with apt-get (see $dir/download.log)" >&2
        exit 1
      }
      dpkg -x "$dir"/systemd-resolved_*.deb "$dir/deb"
    fi
    ;;
  start)
    dir=$2
    [ -n "${SANDBOX:-}" ] || { echo "bench: runs only inside scripts/sandbox" >&2; exit 2; }
    getent group systemd-resolve >/dev/null || groupadd --system systemd-resolve
    getent passwd systemd-resolve >/dev/null ||
      useradd --system --gid systemd-resolve --no-create-home --home-dir / \
        --shell /usr/sbin/nologin systemd-resolve
    mkdir -p /run/systemd/resolve /etc/systemd
    chown systemd-resolve:systemd-resolve /run/systemd/resolve
    cat >/etc/systemd/resolved.conf <<CONF
[Resolve]
DNS=127.0.0.2
DNSStubListener=no
LLMNR=no
MulticastDNS=no
DNSSEC=no
CONF
    ip link add bench-up type veth peer name bench-peer
    ip addr add 10.53.0.1/24 dev bench-up
    ip link set bench-up up
    ip link set bench-peer up
    ip route add default via 10.53.0.2 dev bench-up
    "$dir/deb/lib/systemd/systemd-resolved" >/run/resolved.log 2>&1 &
    pid=$!
    for _ in $(seq 100); do
      [ -S $socket ] && break
      kill -0 $pid 2>/dev/null || break
      sleep 0.05
    done
    [ -S $socket ] || { echo "bench: systemd-resolved did not start (see /run/resolved.log)" >&2; exit 1; }
    echo $pid
    ;;
  stop)
    kill "$2" 2>/dev/null || true
    ip link del bench-up 2>/dev/null || true
    ;;
  *) echo "usage: bench/resolved.sh prepare|start DIR | stop PID" >&2; exit 2 ;;
esac
