# When the platform goes away, the daemon's event loop ends and the process
# exits with status 255, leaving named running as it was.
source "$(dirname "$0")/lib.sh"

start_kivsim
set_config DNSServer.0.IPAddress 1-127.0.0.2
start_configured_vaskel
wait_for "named running" named_running

# (bash's note that its job was killed is not of interest here)
{ kill -KILL "$KIVSIM_PID"; wait_exit "$KIVSIM_PID"; } 2>/dev/null
KIVSIM_PID=
wait_exit "$VASKEL_PID"
VASKEL_PID=
expect_eq "the daemon's exit status" 255 "$EXIT_STATUS"
named_running || fail "named stopped with the daemon"

echo PASS
