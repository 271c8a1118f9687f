#!/bin/bash
# What ships: `cmake --install` into a temporary DESTDIR, checked file by
# file; the systemd unit through systemd-analyze; the man pages through
# groff's warnings; the per-device rndc secret, the DHCP-client hooks and
# the zone helper run from where they were installed; every installed file
# in one of the Debian packages; and a daemon-only configuration without any test or simulator
# package.
set -u

[ -n "${BUILD_DIR:-}" ] && [ -x "$BUILD_DIR/vaskel" ] && [ -x "$BUILD_DIR/kivsim" ] ||
  { echo "vaskel or kivsim not built"; exit 77; }
for tool in scdoc groff systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 77; }
done

source "$(dirname "$0")/../support/process_lib.sh"

root=$tmp/root
DESTDIR=$root cmake --install "$BUILD_DIR" --prefix /usr >"$tmp/install.log" 2>&1 ||
  fail "cmake --install: $(cat "$tmp/install.log")"

# --- every installed file, with its mode
expected="644 etc/apparmor.d/abstractions/vaskel-named
644 etc/default/vaskel
644 usr/lib/systemd/system/kivsim.service
644 usr/lib/systemd/system/vaskel.service
644 usr/share/doc/vaskel/examples/dhclient-exit-hook
644 usr/share/doc/vaskel/examples/odhcp6c.user
644 usr/share/man/man1/kivctl.1
644 usr/share/man/man1/kivsim.1
644 usr/share/man/man8/vaskel.8
644 usr/share/vaskel/openwrt/vaskel.config
644 usr/share/vaskel/zones/localhost.dualstack.forward
644 usr/share/vaskel/zones/localhost.v4.forward
644 usr/share/vaskel/zones/localhost.v4.reverse
644 usr/share/vaskel/zones/localhost.v6.forward
644 usr/share/vaskel/zones/localhost.v6.reverse
755 usr/bin/kivctl
755 usr/bin/kivsim
755 usr/libexec/vaskel/install-zones
755 usr/libexec/vaskel/rndc-secret
755 usr/sbin/vaskel
755 usr/share/doc/vaskel/examples/udhcpc.script
755 usr/share/vaskel/openwrt/vaskel.init"
installed=$(cd "$root" && find . -type f -printf '%m %P\n' | sort)
got=$installed
[ "$got" = "$expected" ] || fail "installed files:
$got
wanted
$expected"

# --- the units and the init script: every path filled in, every program
# they run installed
unit=$root/usr/lib/systemd/system/vaskel.service
sim_unit=$root/usr/lib/systemd/system/kivsim.service
init=$root/usr/share/vaskel/openwrt/vaskel.init
! grep -nE "@[A-Z_]+@" "$unit" "$sim_unit" "$init" | grep -v "^[^:]*:[0-9]*:#" || fail "unfilled @...@ names"
grep -qx "ExecStart=/usr/sbin/vaskel --rndc-secret-file /etc/vaskel/rndc.secret --health-interval 60 \$VASKEL_NAMED_OPTIONS \$VASKEL_OPTIONS" "$unit" ||
  fail "ExecStart: $(grep ExecStart= "$unit")"
grep -qx "Restart=on-failure" "$unit" || fail "no Restart=on-failure"
grep -qx "ExecStart=/usr/bin/kivsim --bus /run/kiv/bus --db /var/lib/kivsim/kivsim.db" "$sim_unit" ||
  fail "kivsim's ExecStart: $(grep ExecStart= "$sim_unit")"
for program in $(grep -ho '/usr/[a-z/_-]*' "$unit" "$sim_unit" "$init" | sort -u); do
  [ -x "$root$program" ] || fail "a unit or the init script runs $program, which is not installed"
done
# systemd-analyze verify: the units with their paths moved into DESTDIR,
# and the man pages they name found there.
for file in "$unit" "$sim_unit"; do
  sed "s|/usr/|$root/usr/|g" "$file" >"$tmp/${file##*/}"
  out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$tmp/${file##*/}" 2>&1) ||
    fail "systemd-analyze verify ${file##*/}: $out"
  [ -z "$out" ] || fail "systemd-analyze verify ${file##*/} warns: $out"
done

# --- man pages: roff without groff warnings, each with its sections
for page in man8/vaskel.8 man1/kivctl.1 man1/kivsim.1; do
  out=$(groff -man -ww -z "$root/usr/share/man/$page" 2>&1)
  [ -z "$out" ] || fail "groff -ww $page: $out"
  for section in NAME SYNOPSIS OPTIONS "EXIT STATUS"; do
    grep -q "^\.SH $section" "$root/usr/share/man/$page" || fail "$page has no $section"
  done
done

# --- the per-device rndc secret: made once, 0600 in a 0700 folder, taken
# by the daemon, its modes and owner put right at every run
secret=$tmp/etc/vaskel/rndc.secret
"$root/usr/libexec/vaskel/rndc-secret" "$secret" || fail "rndc-secret failed"
[ "$(stat -c %a "$secret")" = 600 ] && [ "$(stat -c %a "$(dirname "$secret")")" = 700 ] ||
  fail "rndc secret modes: $(stat -c '%a %n' "$secret" "$(dirname "$secret")")"
grep -Eqx '[0-9a-f]{64}' "$secret" || fail "rndc secret: $(cat "$secret")"
first=$(cat "$secret")
"$root/usr/libexec/vaskel/rndc-secret" "$secret" && [ "$(cat "$secret")" = "$first" ] ||
  fail "rndc-secret replaced an existing secret"
"$root/usr/sbin/vaskel" --rndc-secret-file "$secret" --version >/dev/null ||
  fail "the daemon refuses the generated secret"
cmp -s "$secret" <(printf '%s\n' "$first") && "$root/usr/libexec/vaskel/rndc-secret" "$tmp/etc/vaskel/other" &&
  ! cmp -s "$secret" "$tmp/etc/vaskel/other" || fail "two devices got the same secret"

# Whatever was left there by hand, every run makes the secret 0600 and its
# folder 0700, both owned by root, and keeps the secret; a secret that is
# not a regular file is refused, and so is a folder the system shares
# (tried where nothing can be harmed: a private /run, as root).
for modes in "644 755" "666 777" "400 500"; do
  read -r file_mode dir_mode <<<"$modes"
  if [ "$(id -u)" -eq 0 ]; then chown -R nobody "$(dirname "$secret")"; fi
  chmod "$file_mode" "$secret"
  chmod "$dir_mode" "$(dirname "$secret")"
  "$root/usr/libexec/vaskel/rndc-secret" "$secret" || fail "rndc-secret over $modes failed"
  got=$(stat -c '%a %u' "$secret" "$(dirname "$secret")" | tr '\n' ' ')
  [ "$got" = "600 $(id -u) 700 $(id -u) " ] || fail "rndc-secret over $modes: $got"
  [ "$(cat "$secret")" = "$first" ] || fail "rndc-secret over $modes replaced the secret"
done
ln -s "$secret" "$tmp/etc/vaskel/link"
! "$root/usr/libexec/vaskel/rndc-secret" "$tmp/etc/vaskel/link" 2>/dev/null ||
  fail "rndc-secret took a link for the secret"
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  out=$(unshare --mount sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run &&
    ! "$0" /run/rndc.secret 2>&1 && stat -c %a /run && ls -A /run' "$root/usr/libexec/vaskel/rndc-secret")
  [ "$out" = "rndc-secret: /run is shared; the secret needs a folder of its own
755" ] || fail "rndc-secret in a shared folder: $out"
fi

# --- the DHCP-client hooks: the lease file written, the daemon signalled
# through its PID file, and nothing else ever signalled.
mkdir -p "$tmp/bin"
cp "$(command -v sleep)" "$tmp/bin/vaskel"  # a stand-in whose name is vaskel
# hook NAME LEASE_FILE EXPECTED_LEASE SIGNALLED(yes|no) PID_PROGRAM -- COMMAND: runs
# a hook with a stand-in daemon (or another program) in the PID file.
hook() {
  local name=$1 lease=$2 want=$3 signalled=$4 program=$5 pid status
  shift 6
  rm -f "$tmp/etc/$lease"
  "$program" 30 &
  pid=$!
  pids+=("$pid")
  echo "$pid" >"$tmp/vaskel.pid"
  env VASKEL_ETC="$tmp/etc" VASKEL_PID_FILE="$tmp/vaskel.pid" "$@" || fail "$name: the hook failed"
  [ "$(cat "$tmp/etc/$lease" 2>&1)" = "$want" ] || fail "$name: $lease holds
$(cat "$tmp/etc/$lease" 2>&1)
wanted
$want"
  [ -e "$tmp/etc/$lease.new" ] && fail "$name: temporary file left"
  if [ "$signalled" = yes ]; then
    wait "$pid"
    status=$?
    [ "$status" = $((128 + 10)) ] || fail "$name: the daemon ended with $status, not by SIGUSR1"
  else
    sleep 0.2
    kill -0 "$pid" 2>/dev/null || fail "$name: a process that is not the daemon was signalled"
    kill "$pid"
  fi
}
examples=$root/usr/share/doc/vaskel/examples
hook "dhclient bound" resolv.conf.tarvex $'nameserver 192.0.2.1\nnameserver 192.0.2.2\nsearch a.example b.example' \
  yes "$tmp/bin/vaskel" -- reason=BOUND new_domain_name_servers="192.0.2.1 192.0.2.2" \
  new_domain_search="a.example b.example" sh -c '. "$0"' "$examples/dhclient-exit-hook"
hook "dhclient domain only" resolv.conf.tarvex $'nameserver 192.0.2.1\nsearch lab.example' \
  yes "$tmp/bin/vaskel" -- reason=RENEW new_domain_name_servers=192.0.2.1 new_domain_name=lab.example \
  sh -c '. "$0"' "$examples/dhclient-exit-hook"
hook "dhclient v6" resolv.conf.tarvex.v6 $'nameserver 2001:db8::1\nsearch v6.example' \
  yes "$tmp/bin/vaskel" -- reason=BOUND6 new_dhcp6_name_servers=2001:db8::1 \
  new_dhcp6_domain_search=v6.example sh -c '. "$0"' "$examples/dhclient-exit-hook"
hook "dhclient stale PID file" resolv.conf.tarvex "nameserver 192.0.2.9" \
  no "$(command -v sleep)" -- reason=REBIND new_domain_name_servers=192.0.2.9 \
  sh -c '. "$0"' "$examples/dhclient-exit-hook"
hook "udhcpc bound" resolv.conf.tarvex $'nameserver 192.0.2.3\nsearch c.example' \
  yes "$tmp/bin/vaskel" -- dns=192.0.2.3 search=c.example "$examples/udhcpc.script" bound
hook "udhcpc6 renew" resolv.conf.tarvex.v6 "nameserver 2001:db8::3" \
  yes "$tmp/bin/vaskel" -- ipv6=2001:db8::99 dns=2001:db8::3 "$examples/udhcpc.script" renew
hook "odhcp6c bound" resolv.conf.tarvex.v6 $'nameserver 2001:db8::4\nsearch d.example' \
  yes "$tmp/bin/vaskel" -- VASKEL_UDHCPC_HOOK="$examples/udhcpc.script" RDNSS=2001:db8::4 \
  DOMAINS=d.example sh -c '. "$0"' "$examples/odhcp6c.user" wan6 bound

# --- the procd script under a stand-in for /etc/rc.common: the options of
# /etc/config/vaskel on the daemon's command line, a reload signal, and a
# reload when that file changes. Its programs and folders are moved into
# the temporary folder.
# procd_start CONFIG...: the command line start_service gives procd for a
# configuration of "NAME=VALUE" options.
procd_start() {
  sed "s|/usr/|$root/usr/|g; s|/var/named|$tmp/procd-named|g" "$init" >"$tmp/vaskel.init"
  sh -c '
    config_load() { [ "$1" = vaskel ]; }
    config_get() { # VARIABLE SECTION OPTION DEFAULT
      eval "$1=\$4"
      for option in $options; do
        case $option in "$3="*) eval "$1=\${option#*=}" ;; esac
      done
    }
    procd_open_instance() { :; }
    procd_set_param() {
      case $1 in
      command) shift; command=$* ;;
      reload_signal) echo "reload_signal $2" ;;
      esac
    }
    procd_append_param() { shift; command="$command $*"; }
    procd_close_instance() { echo "$command"; }
    procd_add_reload_trigger() { echo "reload_trigger $*"; }
    options=$*
    . "$0"
    start_service && service_triggers' "$tmp/vaskel.init" "$@"
}
procd_secret=$tmp/procd-etc/rndc.secret
out=$(procd_start "rndc_secret_file=$procd_secret")
[ "$out" = "reload_signal HUP
$root/usr/sbin/vaskel --rndc-secret-file $procd_secret --health-interval 60
reload_trigger vaskel" ] || fail "procd, the default options: $out"
[ -s "$procd_secret" ] && [ -e "$tmp/procd-named/localhost.v4.forward" ] ||
  fail "procd: no rndc secret or zones made before the start"
out=$(procd_start "rndc_secret_file=$procd_secret" bus=/run/other/bus pid_file=/run/other.pid \
  health_interval=0 | sed -n 2p)
[ "$out" = "$root/usr/sbin/vaskel --rndc-secret-file $procd_secret --bus /run/other/bus --pid-file /run/other.pid --health-interval 0" ] ||
  fail "procd, a bus and a PID file: $out"
out=$(procd_start "rndc_secret_file=$procd_secret" named_user=bind named_cache_size=32M | sed -n 2p)
[ "$out" = "$root/usr/sbin/vaskel --rndc-secret-file $procd_secret --named-user bind --named-cache-size 32M --health-interval 60" ] ||
  fail "procd, named's user and cache size: $out"

# --- the zone helper, run from where it is installed
"$root/usr/libexec/vaskel/install-zones" "$tmp/named" || fail "install-zones failed"
diff -r "$root/usr/share/vaskel/zones" "$tmp/named" >/dev/null || fail "install-zones: $(ls "$tmp/named")"

# --- the Debian packages: every installed file goes into exactly one of
# them (debian/PACKAGE.install names files and folders)
claims() { # FILE: the packages whose .install lists FILE or a folder above it
  local list entry
  for list in "$SOURCE_DIR"/debian/*.install; do
    while read -r entry _; do
      case $entry in '' | '#'*) continue ;; esac
      case $1 in "$entry" | "$entry"/*) basename "$list" .install ;; esac
    done <"$list"
  done
}
while read -r _ file; do
  owners=$(claims "$file" | tr '\n' ' ')
  [ "$(wc -w <<<"$owners")" -eq 1 ] || fail "$file is in the packages: ${owners:-none}"
done <<<"$installed"

# --- the daemon alone: configured with no test, benchmark or database
# package to be found
cmake -S "${SOURCE_DIR:?}" -B "$tmp/daemon-only" -DBUILD_TESTING=OFF -DVASKEL_SIMULATOR=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$tmp/daemon-only.log" 2>&1 ||
  fail "daemon-only configuration: $(cat "$tmp/daemon-only.log")"
targets=$(cmake --build "$tmp/daemon-only" --target help)
grep -q "^\.\.\. vaskel$" <<<"$targets" && ! grep -Eq "kivsim|unit_tests|micro_bench" <<<"$targets" ||
  fail "daemon-only targets: $targets"

# --- a port: a folder with the platform's headers and sources (here copies
# of the stand-in's) takes the stand-in's place without any edit, and its
# port.cmake is read
port=$tmp/port
mkdir -p "$port/vaskel/platform"
for name in kiv oxa dru rk_client tevo_client log_event zep_addr; do
  cp "$SOURCE_DIR/vaskel/platform/$name.h" "$SOURCE_DIR/vaskel/platform/$name.cpp" "$port/vaskel/platform/"
done
echo 'target_compile_definitions(vaskel_lib PRIVATE VASKEL_PORT_READ=1)' >"$port/port.cmake"
cmake -S "$SOURCE_DIR" -B "$tmp/port-build" -DBUILD_TESTING=OFF -DVASKEL_SIMULATOR=OFF \
  -DVASKEL_PLATFORM="$port" >"$tmp/port.log" 2>&1 || fail "port configuration: $(cat "$tmp/port.log")"
commands=$tmp/port-build/compile_commands.json
grep -q "\"file\": \"$port/vaskel/platform/kiv.cpp\"" "$commands" &&
  ! grep -q "\"file\": \"$SOURCE_DIR/vaskel/platform/kiv.cpp\"" "$commands" &&
  grep -q "\"file\": \"$SOURCE_DIR/vaskel/os/system.cpp\"" "$commands" ||
  fail "the port's sources do not replace the stand-in's: $(grep '"file"' "$commands")"
grep -q -- "-DVASKEL_PORT_READ=1 .*-I$port " "$commands" || fail "port.cmake not read, or the port's headers not first"

echo PASS
