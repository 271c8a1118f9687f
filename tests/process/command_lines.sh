#!/bin/bash
# How the daemon and kivsim read their command lines: a table of rows, each
# ending before either program does anything else. --opt value and
# --opt=value, a missing value named as such, unknown options and stray
# words refused with one line on stderr (by the daemon: passed over with one
# warning line, so that an old launcher still starts it), --help and
# --version.
# (kivctl's own table is in kivsim_kivctl.sh.)
#
# Every daemon row passes a private PID file first and names a bus that
# does not exist, so that even a row parsed wrongly could not take the
# machine's PID file or reach a platform.
set -u

[ -n "${BUILD_DIR:-}" ] && [ -x "$BUILD_DIR/vaskel" ] || { echo "vaskel not built"; exit 77; }
source "$(dirname "$0")/../support/process_lib.sh"
printf 'not base64!\n' >"$tmp/bad"
head -c 32 /dev/urandom | base64 >"$tmp/good"
export KIV_BUS=$tmp/no-bus
version=$("$BUILD_DIR/vaskel" --pid-file "$tmp/pid" --version) || fail "vaskel --version"
[[ "$version" =~ ^vaskel\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "vaskel --version: $version"

# Rows: PROGRAM | STATUS | STDOUT's first line, or STDERR's line after "PROGRAM: " |
# STDERR's warning lines after "PROGRAM: ", joined by ";", for a row of status 0 | ARGUMENTS
# ("@" in a row is the temporary folder).
shopt -s extglob
while IFS='|' read -r program status want warnings words; do
  program=${program%%+( )} status=${status%%+( )} want=${want%%+( )} warnings=${warnings%%+( )}
  want=${want//@/$tmp}
  read -ra words <<<"${words//@/$tmp}"
  [ "$program" = vaskel ] && words=(--pid-file "$tmp/pid" "${words[@]}")
  [ -x "$BUILD_DIR/$program" ] || continue
  "$BUILD_DIR/$program" "${words[@]}" >"$tmp/out" 2>"$tmp/err" </dev/null
  rc=$?
  row="$program ${words[*]}"
  [ "$rc" = "$status" ] || fail "$row: exit $rc, wanted $status ($(cat "$tmp/err"))"
  if [ "$status" = 0 ]; then
    wanted_err=
    [ -z "$warnings" ] || wanted_err=$(sed "s/^/$program: /" <<<"${warnings//;/$'\n'}")
    [ "$(head -1 "$tmp/out")" = "$want" ] && [ "$(cat "$tmp/err")" = "$wanted_err" ] ||
      fail "$row: printed $(head -1 "$tmp/out") / $(cat "$tmp/err"), wanted $want / $wanted_err"
  else
    [ "$(wc -l <"$tmp/err")" = 1 ] && [ ! -s "$tmp/out" ] || fail "$row: stderr is not one line: $(cat "$tmp/err")"
    grep -qF "$program: $want" "$tmp/err" || fail "$row: stderr $(cat "$tmp/err"), wanted $program: $want"
  fi
  [ ! -e "$tmp/pid" ] || fail "$row: the daemon went past its command line"
done <<EOF2
vaskel |0 |$version                                    |                                                     |--version
vaskel |0 |$version                                    |                                                     |--bus=/x --rndc-secret-file @/good --version
vaskel |0 |usage: vaskel [--bus PATH] [--rndc-secret-file FILE] [--pid-file FILE] |                                                     |--rndc-secret-file=@/good --help
vaskel |64|--bus needs a value                         |                                                     |--bus
vaskel |64|--bus needs a value                         |                                                     |--bus=
vaskel |64|--pid-file needs a value                    |                                                     |--pid-file
vaskel |0 |$version                                    |ignored unknown option --frob;ignored argument value |--frob value --version
vaskel |0 |$version                                    |ignored unknown option -x                            |-x --version
vaskel |64|--help takes no value                       |                                                     |--help=yes
vaskel |0 |$version                                    |ignored argument stray                               |stray --version
vaskel |64|cannot read the rndc secret from @/none     |                                                     |--rndc-secret-file=@/none
vaskel |64|@/bad does not hold a base64 rndc secret    |                                                     |--rndc-secret-file @/bad --version
vaskel |0 |$version                                    |                                                     |--named-user root --named-cache-size=32M --version
vaskel |0 |$version                                    |                                                     |--named-cache-size 90% --version
vaskel |64|--named-user no-such-user-x: no such user   |                                                     |--named-user no-such-user-x --version
vaskel |64|--named-user -u: no such user               |                                                     |--named-user=-u
vaskel |64|--named-cache-size 32MB: not a size named takes |                                                 |--named-cache-size 32MB --version
vaskel |64|--named-cache-size 101%: not a size named takes |                                                 |--named-cache-size=101%
vaskel |64|--named-cache-size unlimited: not a size named takes |                                            |--named-cache-size unlimited
vaskel |64|--named-cache-size needs a value            |                                                     |--named-cache-size=
vaskel |64|--health-interval 1.5: not a whole number of seconds from 0 to 86400 |                      |--health-interval 1.5
vaskel |64|--json and --probe go with --status         |                                                     |--json
vaskel |1 |cannot reach the daemon at @/none: No such file or directory |                              |--status --control @/none
kivsim |0 |${version/vaskel/kivsim}                    |                                                     |--db=@/db --version
kivsim |2 |--db needs a value                          |                                                     |--db
kivsim |2 |--bus needs a value                         |                                                     |--bus=
kivsim |2 |--refuse takes insert, register             |                                                     |--refuse=nothing
kivsim |2 |unexpected argument stray                   |                                                     |stray
kivsim |2 |--queue-bytes takes a number from 65568     |                                                     |--queue-bytes=65567
kivsim |2 |--sender-bytes takes a number from 65568    |                                                     |--sender-bytes 1073741825
kivsim |2 |--sender-bytes must not exceed --queue-bytes |                                                     |--queue-bytes 100000 --sender-bytes 200000
kivsim |2 |--names-user: no such user no-such-user-x   |                                                     |--names-user no-such-user-x
kivsim |2 |--names-user: no such user -1               |                                                     |--names-user=-1
EOF2
echo PASS
