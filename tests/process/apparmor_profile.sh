#!/bin/bash
# The package's addition to BIND's AppArmor profile for named: BIND's own
# profile, with its site-specific file holding the line the package's
# postinst adds, compiles with apparmor_parser (compile only: nothing is
# ever loaded into this machine's kernel), and the addition changes what it
# compiles to. Without an installed apparmor_parser, Debian's apparmor
# package is fetched once and unpacked into the build folder, never
# installed: installed, it would confine the named of every other test at
# the next boot of a machine whose kernel has AppArmor on.
set -u

[ -n "${BUILD_DIR:-}" ] || { echo "BUILD_DIR not set"; exit 77; }
source "$(dirname "$0")/../support/process_lib.sh"

profile=/etc/apparmor.d/usr.sbin.named
[ -f "$profile" ] || { echo "SKIP: no $profile (BIND's package ships it)"; exit 77; }
unpacked=$BUILD_DIR/apparmor
if command -v apparmor_parser >/dev/null && [ -d /etc/apparmor.d/abstractions ]; then
  parser=$(command -v apparmor_parser)
  rules=/etc/apparmor.d
else
  if [ ! -e "$unpacked/.done" ]; then
    rm -rf "$unpacked"
    mkdir -p "$unpacked/debs"
    chmod 0777 "$unpacked/debs"  # apt-get download writes as the _apt user where it can
    (cd "$unpacked/debs" && apt-get download -q apparmor) >/dev/null 2>&1 ||
      { echo "SKIP: no apparmor_parser, and Debian's apparmor package cannot be fetched"; exit 77; }
    dpkg-deb -x "$unpacked"/debs/apparmor_*.deb "$unpacked" || fail "cannot unpack the apparmor package"
    touch "$unpacked/.done"
  fi
  parser=$unpacked/sbin/apparmor_parser
  rules=$unpacked/etc/apparmor.d
fi

# The line the postinst adds, as it spells it.
include=$(sed -n "s/^include='\(.*\)'\$/\1/p" "$SOURCE_DIR/debian/vaskel.postinst")
[ -n "$include" ] || fail "no include line in debian/vaskel.postinst"

# compile TREE: BIND's profile in a copy of the rule folders, compiled.
tree=$tmp/apparmor.d
mkdir -p "$tree/local"
for folder in abi abstractions tunables; do
  [ ! -d "$rules/$folder" ] || cp -r "$rules/$folder" "$tree/"
done
cp "$profile" "$tree/"
compile() {
  "$parser" --skip-kernel-load --skip-cache --config-file /dev/null --base "$tree" \
    --Include "$tree" -o "$tmp/$1.bin" "$tree/usr.sbin.named" >"$tmp/$1.log" 2>&1 ||
    fail "apparmor_parser, $1: $(cat "$tmp/$1.log")"
}
: >"$tree/local/usr.sbin.named"
compile without
cp "$SOURCE_DIR/dist/apparmor-named" "$tree/abstractions/vaskel-named"
printf '# an administrator'"'"'s own line\n%s\n' "$include" >"$tree/local/usr.sbin.named"
compile with
! cmp -s "$tmp/without.bin" "$tmp/with.bin" || fail "the addition changes nothing in the compiled profile"
for rule in "/etc/named.conf r," "/var/named/ rw," "/var/named/\*\* lrw,"; do
  "$parser" --preprocess --config-file /dev/null --base "$tree" --Include "$tree" \
    "$tree/usr.sbin.named" 2>/dev/null | grep -q "^ *$rule\$" || fail "the profile lacks $rule"
done
echo PASS
