#!/bin/bash
# kivsim and kivctl as a user runs them: kivsim on a temporary bus socket and
# database, a stand-in component that joins the bus the way the daemon does,
# and every kivctl command against them, its errors included.
set -u

KIVSIM=${BUILD_DIR:-}/kivsim
KIVCTL=${BUILD_DIR:-}/kivctl
[ -x "$KIVSIM" ] && [ -x "$KIVCTL" ] || { echo "kivsim or kivctl not built"; exit 77; }
command -v python3 >/dev/null || { echo "python3 missing"; exit 77; }

source "$(dirname "$0")/../support/process_lib.sh"

# expect NAME EXPECTED_STATUS EXPECTED_STDOUT -- kivctl args: runs kivctl and
# checks its status and output; a failure must be one line on stderr.
expect() {
  local name=$1 status=$2 want=$3
  shift 4
  local got rc
  got=$("$KIVCTL" "$@" 2>"$tmp/err")
  rc=$?
  [ "$rc" = "$status" ] || fail "$name: exit $rc, wanted $status (stderr: $(cat "$tmp/err"))"
  [ "$got" = "$want" ] || fail "$name: output
$got
wanted
$want"
  if [ "$status" = 0 ]; then
    [ ! -s "$tmp/err" ] || fail "$name: unexpected stderr $(cat "$tmp/err")"
  else
    [ "$(wc -l <"$tmp/err")" = 1 ] && grep -q '^kivctl: ' "$tmp/err" || fail "$name: stderr is not one line: $(cat "$tmp/err")"
  fi
}

# expect_err NAME PATTERN -- kivctl args: a failure whose line matches PATTERN.
expect_err() {
  local name=$1 pattern=$2
  shift 3
  expect "$name" 1 "" -- "$@"
  grep -q "$pattern" "$tmp/err" || fail "$name: stderr $(cat "$tmp/err") lacks $pattern"
}

start_kivsim() {  # LOG ARGS...
  local log=$1
  shift
  "$KIVSIM" "$@" 2>"$tmp/$log.log" &
  pids+=($!)
  until_ok "kivsim listening" test -S "$KIV_BUS"
}

# A stand-in for the daemon: joins as vas_kel, answers the monitor and
# lookups, and prints every frame it receives as CLASS.CODE. With MUTE=1 it
# acknowledges nothing.
cat >"$tmp/component.py" <<'EOF'
import os, socket, struct, sys
HDR = struct.Struct('<HhhHIIHIIHI')
BROKER, NAMES, EVENTS, STORE, MONITOR, LOGS = [(0, n, 0) for n in range(1, 7)]
mute = os.environ.get('MUTE') == '1'
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(os.environ['KIV_BUS'])

def send(cls, code, to, payload=b''):
    s.send(HDR.pack(0x564B, cls, code, 0, 0, 0, 0, *to, len(payload)) + payload)

def text(t):
    return t.encode() + b'\0'

send(0, 1, BROKER, struct.pack('<I', 1) + text('vas_kel'))
send(0, 10, NAMES, struct.pack('<III', 2, 2, 0))
send(0, 30, STORE, struct.pack('<I', 3))
send(0, 12, NAMES)
while True:
    data = s.recv(70000)
    if not data:
        break
    magic, cls, code, _, fn, fc, fp, tn, tc, tp, size = HDR.unpack_from(data)
    body = data[HDR.size:]
    print('%d.%d' % (cls, code), flush=True)
    sender = (fn, fc, fp)
    if (cls, code) == (2, 4):
        send(0, 20, EVENTS, struct.pack('<IBBBB', 4, 90, 0, 1, 0))
        send(0, 22, EVENTS, struct.pack('<IBB', 5, 2, 2))
        send(0, 22, EVENTS, struct.pack('<IBB', 6, 2, 4))
    elif (cls, code) == (4, 51):
        send(0, 40, MONITOR)
    elif (cls, code) == (105, 96):
        send(0, 33, STORE, struct.pack('<I', 6) + text('Global.Network.DNSServer.0.IPAddress'))
    elif (cls, code) == (103, 2):
        value = body[12:].split(b'\0')[1].decode()
        send(0, 34, STORE, struct.pack('<Ii', 1002, 1) + text('Oper.System.DNSServerList') + text(value))
        send(0, 24, EVENTS, struct.pack('<BBIBIII', 90, 1, 2, 1, 0, 0, 8) + b'sw1\0\0\0\0\0')
        send(0, 50, LOGS, struct.pack('<IIiiiiI', 4, 0x84000097, -1, -1, -1, -1, 8) + text('read ' + value))
        send(0, 51, LOGS, struct.pack('<IIiiii', 0, 0x10050034, -1, -1, -1, -1) + text('System resource error'))
        if not mute:
            send(0, 41, MONITOR, struct.pack('<i', 0))
    elif cls == 3 and not mute:
        category, number = body[0], body[1]
        word = struct.unpack_from('<I', body, 19)[0] if len(body) >= 23 else 0
        if (category, number) == (2, 2):
            send(0, 42, MONITOR, struct.pack('<iI', 0, 4096 if word == 1 else 0))
        elif (category, number) == (2, 4):
            send(0, 43, MONITOR, struct.pack('<i', 7))
    elif cls == 113:
        name = body[:256].split(b'\0')[0].decode()
        socktype, protocol, family, use_hints, req_id = struct.unpack_from('<iiiB3xi', body, 256)
        records = b''
        for fam, raw in ((2, socket.inet_pton(socket.AF_INET, '192.0.2.7')),
                         (10, socket.inet_pton(socket.AF_INET6, '2001:db8::7'))):
            if use_hints and family not in (0, fam):
                continue
            sa = struct.pack('<H', fam) + (b'\0' * 2 + raw if fam == 2 else b'\0' * 6 + raw)
            records += struct.pack('<iiii', 0, fam, socktype or 1, protocol or 6) + sa.ljust(128, b'\0')
        if name != 'example.test':
            records = b''
        count = len(records) // 144
        send(113, 2, sender, struct.pack('<iii', req_id, 0 if count else -2, count) + records)
EOF

export KIV_BUS=$tmp/run/bus
start_kivsim sim --db "$tmp/store.db"

# --- errors before any component: no bus, bad command lines, unknown keys
expect "no bus" 1 "" -- --bus "$tmp/none" config list
expect "unknown command" 2 "" -- frobnicate
expect "set without value" 2 "" -- config set Global.Network.DNSServers
expect "bad category" 2 "" -- events x
expect_err "get unknown" "unknown attribute Global.Nope" -- config get Global.Nope
expect_err "set unknown" "unknown attribute Global.Nope" -- config set Global.Network.DNSServers 2 Global.Nope 1
expect_err "checkpoint without subscribers" "no component subscribes" -- checkpoint
expect_err "lookup without the daemon" "no component named vas_kel" -- lookup example.test
expect "commit with nothing configurable" 0 "" -- commit

# --- configuration attributes
[ "$("$KIVCTL" config list | wc -l)" = 16 ] || fail "config list: not 16 attributes"
# The administration socket is its owner's alone, and found through KIV_ADMIN too.
[ "$(stat -c %a "$tmp/run/admin")" = 600 ] || fail "administration socket mode $(stat -c %a "$tmp/run/admin")"
[ "$(KIV_ADMIN=$tmp/run/admin "$KIVCTL" --bus /nonexistent/bus config list | wc -l)" = 16 ] ||
  fail "KIV_ADMIN not used"
expect "set two" 0 "" -- config set Global.Network.DNSServers 2 Global.Network.DNSServer.1.IPAddress 2-fd00::1
expect "get" 0 "Global.Network.DNSServer.1.IPAddress=2-fd00::1" -- config get Global.Network.DNSServer.1.IPAddress
expect "unset" 0 "" -- config unset Global.Network.DNSSearchList.4.DomainName
expect_err "get unset" "unknown attribute" -- config get Global.Network.DNSSearchList.4.DomainName
expect_err "unset twice" "unknown attribute" -- config unset Global.Network.DNSSearchList.4.DomainName
expect "set after unset" 0 "" -- config set Global.Network.DNSSearchList.4.DomainName 0-

# A listing longer than a frame arrives whole.
big=$(head -c 30000 /dev/zero | tr '\0' x)
expect_err "set too much at once" "does not fit in one frame" -- config set \
  Global.Network.DNSSearchList.2.DomainName "3-$big" Global.Network.DNSSearchList.3.DomainName "3-$big" \
  Global.Network.DNSSearchList.4.DomainName "3-$big"
for i in 2 3 4; do
  expect "set a big value" 0 "" -- config set "Global.Network.DNSSearchList.$i.DomainName" "3-$big"
done
listing=$("$KIVCTL" config list) || fail "config list of big values"
[ "$(wc -l <<<"$listing")" = 16 ] && [ "$(grep -c "=3-$big\$" <<<"$listing")" = 3 ] ||
  fail "config list of big values: $(wc -lc <<<"$listing")"
expect "set small values" 0 "" -- config set Global.Network.DNSSearchList.2.DomainName 0- \
  Global.Network.DNSSearchList.3.DomainName 0- Global.Network.DNSSearchList.4.DomainName 0-

# --- a component joins: readiness, read, acknowledgement
"$KIVCTL" monitor >"$tmp/monitor.log" 2>&1 &
pids+=($!)
until_ok "monitor attached" grep -q "is monitoring" "$tmp/sim.log"
python3 "$tmp/component.py" >"$tmp/component.log" 2>&1 &
pids+=($!)
until_ok "component acknowledged its first read" grep -q "acknowledged conf_read" "$tmp/sim.log"
head -1 "$tmp/component.log" | grep -qx "0.2" || fail "first frame to the component is not the insert reply"
grep -qx "4.51" "$tmp/component.log" || fail "no readiness message"

expect "commit" 0 "vas_kel result=0" -- commit --timeout 10
expect "oper" 0 "Oper.System.DNSServerList=1-192.0.2.53" -- oper
expect "oper key" 0 "Oper.System.DNSServerList=1-192.0.2.53" -- oper Oper.System.DNSServerList
expect_err "oper unknown" "no operational attribute" -- oper Oper.Nope
expect "events 90" 0 "category=90 number=1 data=sw1" -- events 90
expect "applog" 0 "from=vas_kel severity=4 id=0x84000097 args=-1,-1,-1,-1 facility=8 text=read 1-192.0.2.53
from=vas_kel severity=4 id=0x84000097 args=-1,-1,-1,-1 facility=8 text=read 1-192.0.2.53" -- applog
expect "alarms" 0 "from=vas_kel kind=0 id=0x10050034 args=-1,-1,-1,-1 text=System resource error
from=vas_kel kind=0 id=0x10050034 args=-1,-1,-1,-1 text=System resource error" -- alarms

# --- the monitor's events and their acknowledgements
expect "checkpoint" 0 "result=0" -- checkpoint
expect "checkpoint size" 0 "result=0 size=4096" -- checkpoint --size-request
expect "shutdown" 0 "result=7" -- shutdown
expect "events" 0 "category=2 number=4 data=
category=90 number=1 data=sw1" -- events

# --- lookups through the component
expect "lookup" 0 "result=0 count=2
2 1 6 192.0.2.7
10 1 6 2001:db8::7" -- lookup example.test
expect "lookup hints" 0 "result=0 count=1
10 2 17 2001:db8::7" -- lookup example.test --family 10 --socktype 2 --protocol 17 --id 9
expect "lookup not found" 3 "result=-2 count=0" -- lookup nothing.test
grep -qx "kivctl: lookup: nothing.test: the answer's result is -2" "$tmp/err" ||
  fail "failed lookup: stderr $(cat "$tmp/err")"

# --- how kivctl reads its command line. Rows: NAME | STATUS | STDOUT ("\n"
# between lines) | ARGUMENTS. kivctl's own options come before the command; a
# command reads its options in any order with its operands; the word after
# an option that needs a value is that value, whatever it looks like.
shopt -s extglob
while IFS='|' read -r name status want words; do
  read -ra words <<<"$words"
  expect "${name%%+( )}" "$status" "$(printf '%b' "${want%%+( )}")" -- "${words[@]}"
done <<'EOF'
bus = form, no bus             |1|                                      |--bus=/nonexistent/bus oper
admin elsewhere                |1|                                      |--admin /nonexistent/admin oper
admin without its value        |2|                                      |--admin
lookup needs no admin socket   |0|result=0 count=1\n2 1 6 192.0.2.7     |--admin /nonexistent/admin lookup example.test --family inet
bus without its value          |2|                                      |--bus
bus with an empty value        |2|                                      |--bus= oper
unknown option                 |2|                                      |--frob oper
help takes no value            |2|                                      |--help=yes
bus after the command          |2|                                      |lookup example.test --bus /nonexistent/bus
lookup = forms                 |0|result=0 count=1\n10 2 6 2001:db8::7  |lookup --id=5 example.test --family=inet6 --socktype=dgram
lookup symbolic family         |0|result=0 count=1\n2 1 6 192.0.2.7     |lookup example.test --family inet --socktype stream
lookup numbers                 |0|result=0 count=1\n2 3 17 192.0.2.7    |lookup example.test --family 2 --socktype raw --protocol 17
lookup unspec family           |0|result=0 count=2\n2 1 6 192.0.2.7\n10 1 6 2001:db8::7|lookup example.test --family unspec
lookup unknown family          |2|                                      |lookup example.test --family inet4
lookup without a value         |2|                                      |lookup example.test --family
lookup value like an option    |2|                                      |lookup example.test --family --id 3
lookup without a name          |2|                                      |lookup --family inet
lookup two names               |2|                                      |lookup example.test other.test
lookup a name after --         |3|result=-2 count=0                     |lookup -- --family
lookup with a time-out         |0|result=0 count=1\n2 1 6 192.0.2.7     |lookup example.test --timeout 3 --family inet --socktype stream
lookup time-out of 0           |2|                                      |lookup example.test --timeout 0
lookup time-out not a number   |2|                                      |lookup example.test --timeout=soon
commit without a value         |2|                                      |commit --timeout
commit value not a number      |2|                                      |commit --timeout=soon
checkpoint value to a flag     |2|                                      |checkpoint --size-request=1
set a value like an option     |0|                                      |config set Global.Network.DNSSearchList.4.DomainName --help
get a value like an option     |0|Global.Network.DNSSearchList.4.DomainName=--help|config get Global.Network.DNSSearchList.4.DomainName
EOF
grep -q -- "--family needs a value" <("$KIVCTL" lookup example.test --family 2>&1) ||
  fail "a missing value is not named as such"

# --- every program says the same version
version=$("$KIVCTL" --version) || fail "kivctl --version failed"
[[ "$version" =~ ^kivctl\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "kivctl --version: $version"
for program in kivsim vaskel; do
  [ ! -x "$BUILD_DIR/$program" ] || [ "$("$BUILD_DIR/$program" --version)" = "$program ${version#kivctl }" ] ||
    fail "$program --version differs from $version"
done
grep -q "^class=113 code=2 from=1\.[0-9]*\.0 to=1\.[0-9]*\.0 size=300$" "$tmp/monitor.log" ||
  fail "monitor did not show the lookup reply"
grep -q "^class=4 code=51 from=0.5.0 " "$tmp/monitor.log" || fail "monitor did not show the readiness message"

# --- a component that acknowledges nothing makes the waits time out
kill "${pids[-1]}"
MUTE=1 python3 "$tmp/component.py" >"$tmp/mute.log" 2>&1 &
pids+=($!)
until_ok "muted component asked to read" grep -qx "105.96" "$tmp/mute.log"
expect_err "commit timeout" "commit: no answer within 1 s" -- commit --timeout 1

# --- kivsim stops cleanly, and kivctl monitor says the bus went away
kill "${pids[0]}"
wait "${pids[0]}" || fail "kivsim did not exit 0 on SIGTERM"
[ ! -e "$KIV_BUS" ] || fail "socket left behind"
until_ok "monitor saw the bus close" grep -q "closed the connection" "$tmp/monitor.log"

# --- refusals and the withheld readiness message
start_kivsim sim-refuse --db "$tmp/store.db" --refuse insert
expect_err "refused insert" "refused to insert kivctl" -- lookup example.test
kill "${pids[-1]}"
wait "${pids[-1]}"

start_kivsim sim-noready --db "$tmp/store.db" --no-ready-message
python3 "$tmp/component.py" >"$tmp/noready.log" 2>&1 &
pids+=($!)
until_ok "store client ready" grep -qx "0.32" "$tmp/noready.log"
! grep -qx "4.51" "$tmp/noready.log" || fail "readiness message sent despite --no-ready-message"
"$KIVSIM" --refuse nothing 2>"$tmp/err" && fail "kivsim accepted --refuse nothing"
[ "$(wc -l <"$tmp/err")" = 1 ] || fail "kivsim usage error is not one line"

echo "PASS"
