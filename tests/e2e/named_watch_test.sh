# The daemon keeps named serving: a named killed outright or stopped with
# rndc is started again with the same command and answers again; one the
# daemon stopped itself (a checkpoint) stays stopped.
source "$(dirname "$0")/lib.sh"

start_upstream
start_kivsim
set_config DNSServer.0.IPAddress 1-127.0.0.2
start_configured_vaskel
wait_for "named serving" trace_has "named_watch: named serves on 127.0.0.1"
command_before=$(named_cmdline)

# serves: named answers for localhost on the loopback address.
serves() { dig +short +time=1 +tries=1 @127.0.0.1 localhost A | grep -qx 127.0.0.1; }
# named_replaced OLD_PID: a named runs, and it is not OLD_PID.
named_replaced() { local pid; pid=$(named_pid) && [ "$pid" != "$1" ]; }
# serves_traced MORE_THAN: more "serves" lines in the trace than that.
serves_traced() { [ "$(trace_count "named_watch: named serves on 127.0.0.1")" -gt "$1" ]; }

# ended_then_back HOW...: ends named with HOW and expects the daemon to start
# it again: the same command line, answering, lookups through the daemon
# succeeding.
ended_then_back() {
  local old starts
  old=$(named_pid)
  starts=$(trace_count "named_watch: named serves on 127.0.0.1")
  "$@" >/dev/null 2>&1
  wait_for "named started again after '$*'" named_replaced "$old"
  wait_for "named answering again after '$*'" serves
  wait_for "the restart traced" serves_traced "$starts"
  expect_eq "command line after '$*'" "$command_before" "$(named_cmdline)"
  expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.
}

ended_then_back kill -KILL "$(named_pid)"
ended_then_back rndc -c /etc/rndc.conf stop
trace_has "named_watch: restarting named (1 of 5)" || fail "first restart not traced"
trace_has "named_watch: restarting named (2 of 5)" || fail "second restart not traced"

# A checkpoint stops named on purpose: it must stay stopped.
expect_eq "checkpoint" "result=0" "$(kivctl checkpoint 2>&1)"
wait_for "named stopped by the checkpoint" named_stopped
sleep 2
named_stopped || fail "named started again after the daemon's own checkpoint stop"
expect_eq "restarts after the checkpoint" 2 "$(trace_texts | grep -c '^named_watch: restarting named')"

echo PASS
