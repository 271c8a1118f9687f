# The monitor's checkpoint and shutdown: a size request is answered with 0
# and leaves named alone; a checkpoint proper and a shutdown stop named and
# answer with the status of the command that stopped it. The daemon itself
# goes on running.
source "$(dirname "$0")/lib.sh"

start_kivsim
set_config DNSServer.0.IPAddress 1-127.0.0.2
start_configured_vaskel
wait_for "named running" named_running
named_before=$(named_pid)

expect_eq "checkpoint size request" "result=0 size=0" "$(kivctl checkpoint --size-request 2>&1)"
expect_eq "named after a size request" "$named_before" "$(named_pid)"

expect_eq "checkpoint" "result=0" "$(kivctl checkpoint 2>&1)"
wait_for "named stopped by the checkpoint" named_stopped

# A change of configuration starts named again.
set_config DNSSearchList.0.DomainName 3-b.example
commit
wait_for "named running again" named_running
expect_eq "shutdown" "result=0" "$(kivctl shutdown 2>&1)"
wait_for "named stopped by the shutdown" named_stopped
expect_eq "last monitor event" "category=2 number=4 data=" "$(kivctl events 2)"

# The daemon still takes named for running, so a second shutdown runs killall
# again, which finds nothing: exit status 1, reported as the shell's wait
# status.
expect_eq "shutdown with named already stopped" "result=256" "$(kivctl shutdown 2>&1)"
kill -0 "$VASKEL_PID" 2>/dev/null || fail "the daemon left after a shutdown"

echo PASS
