# The daemon keeps named serving, on a current kernel and on one without
# process descriptors (before Linux 5.3, simulated): a named killed outright
# or stopped with rndc is started again with the same command and answers
# again; one that keeps ending is given up on, said once, and comes back at
# SIGUSR1 and at an unchanged commit, said once each time; one the daemon
# stopped itself (a checkpoint) stays stopped.
source "$(dirname "$0")/lib.sh"

start_upstream
start_kivsim
set_config DNSServer.0.IPAddress 1-127.0.0.2

# serves: named answers for localhost on the loopback address.
serves() { dig +short +time=1 +tries=1 @127.0.0.1 localhost A | grep -qx 127.0.0.1; }
# named_replaced OLD_PID: a named runs, and it is not OLD_PID.
named_replaced() { local pid; pid=$(named_pid) && [ "$pid" != "$1" ]; }
# serves_traced MORE_THAN: more "serves" lines in the trace than that.
serves_traced() { [ "$(trace_count "named_watch: named serves on 127.0.0.1")" -gt "$1" ]; }
# applog_count TEXT: how many application log records hold TEXT.
applog_count() { kivctl applog | grep -cF -- "$1"; }
applog_count_is() { [ "$(applog_count "$1")" = "$2" ]; }

readonly GAVE_UP="named ended 6 times within 60 s; trying again in 1 min and at each commit, SIGHUP or SIGUSR1"
readonly BACK="named serves again on 127.0.0.1"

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

# kill_until_given_up GIVE_UPS: kills named as soon as it serves until the
# daemon gives up on it, which is then the GIVE_UPS-th give-up said by this
# daemon.
kill_until_given_up() {
  local starts said=$((gave_up_before + $1))
  while ! applog_count_is "$GAVE_UP" "$said"; do
    starts=$(trace_count "named_watch: named serves on 127.0.0.1")
    kill -KILL "$(named_pid)"
    wait_for "named started again or given up" \
      eval "serves_traced $starts || applog_count_is '$GAVE_UP' $said"
  done
  wait_for "named gone after giving up" named_stopped
}

# back_after PROMPT... RETURNS: PROMPT brings named back, serving, said once
# more in the application log (the RETURNS-th return of this daemon).
back_after() {
  local returns=$((back_before + ${*: -1}))
  "${@:1:$#-1}"
  wait_for "named back after '${*:1:$#-1}'" serves
  wait_for "the return said" applog_count_is "$BACK" "$returns"
  expect_lookup $'result=0 count=2\n10 2 17 2001:db8::10\n2 2 17 192.0.2.10' www.lab.
}

for kernel in current old; do
  echo "--- $kernel kernel"
  wrapper=${VASKEL_WRAPPER:-}
  if [ "$kernel" = old ]; then
    VASKEL_WRAPPER="python3 $SOURCE_DIR/tests/e2e/old_kernel.py $wrapper"
  fi
  # The application log outlives the daemon, in kivsim's store.
  gave_up_before=$(applog_count "$GAVE_UP")
  back_before=$(applog_count "$BACK")
  start_configured_vaskel
  VASKEL_WRAPPER=$wrapper
  wait_for "named serving" trace_has "named_watch: named serves on 127.0.0.1"
  command_before=$(named_cmdline)
  if [ "$kernel" = old ]; then
    trace_has "named_watch: no process descriptors (Linux before 5.3): named's end is seen as a child's" ||
      fail "the fallback watch is not traced"
    expect_eq "named's parent" "$VASKEL_PID" "$(ps -o ppid= -p "$(named_pid)" | tr -d ' ')"
  fi

  ended_then_back kill -KILL "$(named_pid)"
  ended_then_back rndc -c /etc/rndc.conf stop
  trace_has "named_watch: restarting named (1 of 5)" || fail "first restart not traced"
  trace_has "named_watch: restarting named (2 of 5)" || fail "second restart not traced"

  # Ending more often than 5 times in 60 s: given up on, not for good.
  kill_until_given_up 1
  back_after kill -USR1 "$VASKEL_PID" 1
  kill_until_given_up 2
  back_after commit 2
  expect_eq "give-ups said" $((gave_up_before + 2)) "$(applog_count "$GAVE_UP")"

  # A checkpoint stops named on purpose: it must stay stopped.
  expect_eq "checkpoint" "result=0" "$(kivctl checkpoint 2>&1)"
  wait_for "named stopped by the checkpoint" named_stopped
  restarts=$(trace_texts | grep -c '^named_watch: restarting named')
  sleep 2
  named_stopped || fail "named started again after the daemon's own checkpoint stop"
  expect_eq "restarts after the checkpoint" "$restarts" \
    "$(trace_texts | grep -c '^named_watch: restarting named')"

  kill "$VASKEL_PID"
  wait_exit "$VASKEL_PID"
  VASKEL_PID=
  expect_eq "exit status" 0 "$EXIT_STATUS"
done

echo PASS
