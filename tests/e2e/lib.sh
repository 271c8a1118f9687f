# Shared by the end-to-end scenarios (tests/e2e/*_test.sh).
#
# Each scenario runs in a sandbox of its own (scripts/sandbox), where the
# daemon, kivsim and named use their real paths (/etc, /var/named, /run,
# /tmp) without reaching the machine's. A scenario sources this file, starts
# what it needs with the start_* helpers, drives the platform with kivctl and
# checks files, processes, the trace and the bus with the expect_* helpers.
# The first failed check prints what was expected and what was found, the end
# of the daemon's trace and of kivsim's log, and ends the scenario with 1.
#
# Only processes started here are stopped here, by their recorded PIDs; the
# named that the daemon starts ends with the sandbox's PID namespace.

set -u

SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build}
export SOURCE_DIR BUILD_DIR

# Never on the machine's own /etc: outside a sandbox, run again inside one.
if [ -z "${SANDBOX:-}" ]; then
  exec "$SOURCE_DIR/scripts/sandbox" bash "$0" "$@"
fi

for tool in named rndc named-checkconf dig; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/setup installs BIND)"
    exit 77
  fi
done
for program in vaskel kivsim kivctl; do
  if [ ! -x "$BUILD_DIR/$program" ]; then
    echo "FAIL: $BUILD_DIR/$program is not built (scripts/build)"
    exit 1
  fi
done

readonly E2E_BUS=/run/kiv/bus
readonly E2E_LOGS=/run/e2e
readonly TRACE=/tmp/vaskel.out
readonly DHCP_FILE=/etc/resolv.conf.tarvex
readonly DHCP6_FILE=/etc/resolv.conf.tarvex.v6
# How long a wait_for waits for something that should happen at once, or
# within the daemon's two-second re-check period.
E2E_DEADLINE=${E2E_DEADLINE:-10}
# Every wait_for's deadline is multiplied by this factor, set by whoever runs
# the daemon slower than usual (scripts/test-valgrind, under memcheck).
E2E_TIME_SCALE=${E2E_TIME_SCALE:-1}

mkdir -p "$E2E_LOGS"
VASKEL_PID=
KIVSIM_PID=
e2e_pids=()
e2e_upstream=

e2e_cleanup() {
  local pid
  for pid in $VASKEL_PID $KIVSIM_PID "${e2e_pids[@]}"; do
    kill "$pid" 2>/dev/null
    kill -CONT "$pid" 2>/dev/null  # a scenario may have stopped it
  done
  [ -z "$e2e_upstream" ] || "$SOURCE_DIR/scripts/upstream-dns" stop
  # Whatever has not ended after a few seconds is killed, so that a stuck
  # process can never hold the scenario (and the pipe of whoever runs it).
  local tries=50
  for pid in $VASKEL_PID $KIVSIM_PID "${e2e_pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ "$tries" -gt 0 ]; do
      sleep 0.1
      tries=$((tries - 1))
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}
trap e2e_cleanup EXIT

kivctl() { "$BUILD_DIR/kivctl" --bus "$E2E_BUS" "$@"; }

# ---- failing and waiting

# fail MESSAGE: reports a failed check with what the processes left behind.
fail() {
  echo "FAIL: $*"
  echo "--- daemon trace (last 40 lines)"
  trace_all | tail -n 40
  local log
  for log in "$E2E_LOGS"/*.log; do
    [ -s "$log" ] || continue
    echo "--- $(basename "$log") (last 20 lines)"
    tail -n 20 "$log"
  done
  exit 1
}

# wait_for DESCRIPTION COMMAND...: polls COMMAND until it succeeds, for up to
# E2E_DEADLINE seconds (times E2E_TIME_SCALE).
wait_for() {
  local what=$1
  shift
  local seconds=$((E2E_DEADLINE * E2E_TIME_SCALE))
  local tries=$((seconds * 10))
  while [ "$tries" -gt 0 ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  fail "within ${seconds}s: never $what"
}

# wait_exit PID: waits for a process started here to end and sets
# EXIT_STATUS to its exit status.
wait_exit() {
  wait_for "process $1 ended" e2e_gone "$1"
  wait "$1" 2>/dev/null
  EXIT_STATUS=$?
}
e2e_gone() { ! kill -0 "$1" 2>/dev/null; }

# ---- checks

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  [ "$2" = "$3" ] && return 0
  fail "$1:
  expected: $(printf '%q' "$2")
  found:    $(printf '%q' "$3")"
}

# expect_file PATH TEXT: the file holds exactly TEXT (line ends included).
expect_file() {
  local path=$1 text=$2
  [ -f "$path" ] || fail "$path: expected a file holding $(printf '%q' "$text"), found none"
  printf '%s' "$text" | cmp -s - "$path" && return 0
  fail "$path differs from what was expected (- expected, + found):
$(printf '%s' "$text" | diff -u - "$path" | tail -n +3)"
}

# expect_line PATH LINE: PATH holds LINE as one whole line.
expect_line() {
  grep -Fxq -- "$2" "$1" 2>/dev/null && return 0
  fail "$1: expected the line $(printf '%q' "$2"), found:
$(cat "$1" 2>&1)"
}

# expect_no_text PATH TEXT: TEXT appears nowhere in PATH.
expect_no_text() {
  grep -Fq -- "$2" "$1" || return 0
  fail "$1: expected no $(printf '%q' "$2"), found: $(grep -F -- "$2" "$1")"
}

expect_absent() {
  [ ! -e "$1" ] && [ ! -L "$1" ] && return 0
  fail "expected no $1, found: $(ls -l "$1")"
}

# expect_mode PATH MODE: octal permission bits, e.g. 600.
expect_mode() { expect_eq "mode of $1" "$2" "$(stat -c %a "$1" 2>&1)"; }

# expect_ok WHAT COMMAND...: COMMAND succeeds; its output is shown when not.
expect_ok() {
  local what=$1 out
  shift
  out=$("$@" 2>&1) || fail "$what: '$*' failed:
$out"
}

# ---- the processes

start_upstream() {
  "$SOURCE_DIR/scripts/upstream-dns" start >"$E2E_LOGS/upstream.log" 2>&1 ||
    fail "the upstream name server did not start"
  e2e_upstream=1
}

# start_kivsim [KIVSIM OPTIONS]: a fresh kivsim on the bus; its store keeps
# what earlier kivsims of the scenario set.
start_kivsim() {
  "$BUILD_DIR/kivsim" --bus "$E2E_BUS" --db /run/kiv/kivsim.db "$@" 2>>"$E2E_LOGS/kivsim.log" &
  KIVSIM_PID=$!
  wait_for "kivsim answering on $E2E_BUS" kivctl config get Global.Network.IPv4Enable
}

# stop_kivsim: SIGTERM to the recorded kivsim; waits until it is gone.
stop_kivsim() {
  kill "$KIVSIM_PID"
  wait_exit "$KIVSIM_PID"
  KIVSIM_PID=
}

# set_config KEY VALUE [KEY VALUE...]: keys without the "Global.Network."
# prefix get it.
set_config() {
  local args=() key
  while [ $# -ge 2 ]; do
    key=$1
    [[ $key == Global.* ]] || key=Global.Network.$key
    args+=("$key" "$2")
    shift 2
  done
  expect_ok "config set ${args[*]}" kivctl config set "${args[@]}"
}

# start_vaskel [DAEMON OPTIONS]: starts the daemon without waiting for
# anything. When VASKEL_WRAPPER is set, the daemon runs under that command
# line (a checker such as valgrind and its options; split at blanks), with
# the same PID. The trace of an earlier daemon is removed first: the new one
# moves it aside only once it runs, which a slow start (under a checker)
# leaves for long enough that a wait for a trace line would find the old
# daemon's; and a scenario's checks read every generation.
start_vaskel() {
  rm -f "$TRACE" "$TRACE".[1-5]
  start_vaskel_keeping_trace "$@"
}

# start_vaskel_keeping_trace [DAEMON OPTIONS]: the same, the trace of the
# daemon before left where it is.
start_vaskel_keeping_trace() {
  ${VASKEL_WRAPPER:-} "$BUILD_DIR/vaskel" --bus "$E2E_BUS" "$@" 2>>"$E2E_LOGS/vaskel.log" &
  VASKEL_PID=$!
}

# kill_vaskel [SIGNAL]: SIGKILL (or SIGNAL) to the recorded daemon, as a
# crash would end it; waits until it is gone. A checker that runs the daemon cannot report on a
# process killed so: its PID is added to the file E2E_KILLED_FILE names, when
# set, so that whoever reads the checker's logs knows the report is missing
# on purpose.
kill_vaskel() {
  [ -z "${E2E_KILLED_FILE:-}" ] || echo "$VASKEL_PID" >>"$E2E_KILLED_FILE"
  kill -"${1:-KILL}" "$VASKEL_PID"
  wait_exit "$VASKEL_PID"
  VASKEL_PID=
}

# start_configured_vaskel: starts the daemon and waits until it has read and
# activated its first configuration.
start_configured_vaskel() {
  start_vaskel
  wait_for "the first configuration acknowledged" trace_has "sent conf_read_ack"
}

# commit: the daemon reads its configuration again and acknowledges with 0.
commit() {
  local out
  out=$(kivctl commit 2>&1) || fail "kivctl commit failed: $out"
  expect_eq "kivctl commit" "vas_kel result=0" "$out"
}

# ---- the daemon's trace

# trace_all: every generation of the trace, oldest line first.
trace_all() {
  local f
  for f in "$TRACE".5 "$TRACE".4 "$TRACE".3 "$TRACE".2 "$TRACE".1 "$TRACE"; do
    [ -f "$f" ] && cat "$f"
  done
}

# trace_texts: the trace lines without their time stamps.
trace_texts() { trace_all | cut -d' ' -f3-; }

trace_has() { trace_texts | grep -Fxq -- "$1"; }

# trace_count LINE: how many trace lines read exactly LINE.
trace_count() { trace_texts | grep -Fxc -- "$1"; }

# ---- named

named_pid() { pidof named; }
named_running() { pidof named >/dev/null; }
# Stopped means gone, not even a zombie that the sandbox's first process has
# yet to reap: killall still finds and signals one of those.
named_stopped() { ! pidof -z named >/dev/null; }

# named_cmdline: the running named's command line, arguments joined by blanks.
named_cmdline() {
  local pid
  pid=$(named_pid) || { echo "(named not running)"; return; }
  tr '\0' ' ' <"/proc/$pid/cmdline" | sed 's/ $//'
}

# forwarders_line: the line inside named.conf's forwarders block.
forwarders_line() { sed -n '/^   forwarders {$/{n;p;q}' /etc/named.conf; }

# ---- lookups

# lookup NAME [KIVCTL LOOKUP OPTIONS]: kivctl's answer, its address lines
# sorted (their order is the system resolver's). kivctl ends with 3 when the
# answer's result is not 0, and prints the answer all the same.
lookup() {
  local out status=0
  out=$(kivctl lookup "$@" 2>"$E2E_LOGS/lookup.err") || status=$?
  if [ "$status" != 0 ] && [ "$status" != 3 ]; then
    cat "$E2E_LOGS/lookup.err"
    return 1
  fi
  head -n 1 <<<"$out"
  tail -n +2 <<<"$out" | sort
}

# expect_lookup EXPECTED NAME [OPTIONS]: the sorted answer is EXPECTED.
expect_lookup() {
  local want=$1
  shift
  expect_eq "kivctl lookup $*" "$want" "$(lookup "$@")"
}

# ---- DHCP files

# write_dhcp_files IPV4_TEXT IPV6_TEXT: what the DHCP clients leave behind.
write_dhcp_files() {
  printf '%s' "$1" >"$DHCP_FILE"
  printf '%s' "$2" >"$DHCP6_FILE"
}
# Gone from their public names and from the private ones a re-check reads
# them under: the re-check that took them has applied them and ended.
dhcp_files_gone() {
  [ ! -e "$DHCP_FILE" ] && [ ! -e "$DHCP6_FILE" ] &&
    [ ! -e "$DHCP_FILE.taken" ] && [ ! -e "$DHCP6_FILE.taken" ]
}
