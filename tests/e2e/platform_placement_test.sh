# A platform that places things elsewhere than the simulator's defaults: the
# event service at another address (events come from where the daemon
# subscribed, announcements go there), and a daemon started with an empty
# environment (no PATH), which must still find and start named. killall's
# complaint that no named runs stays off the daemon's stderr.
source "$(dirname "$0")/lib.sh"

start_kivsim --event-address 0.9.0
set_config DNSLocalHostname 3-sw1.corp.example DNSServer.0.IPAddress 1-127.0.0.2
env -i "$BUILD_DIR/vaskel" --bus "$E2E_BUS" 2>>"$E2E_LOGS/vaskel.log" &
VASKEL_PID=$!
wait_for "the first configuration acknowledged" trace_has "sent conf_read_ack"
wait_for "named running" named_running
expect_eq "host-name event" "category=90 number=0 data=sw1.corp.example" "$(kivctl events 90)"

expect_eq "checkpoint" "result=0" "$(kivctl checkpoint 2>&1)"
wait_for "named stopped by the checkpoint" named_stopped
expect_eq "shutdown" "result=256" "$(kivctl shutdown 2>&1)"

expect_no_text "$E2E_LOGS/vaskel.log" "no process found"
expect_no_text "$E2E_LOGS/vaskel.log" "could not start"

echo PASS
