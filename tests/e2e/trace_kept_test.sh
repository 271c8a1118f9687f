# A daemon that crashes leaves its trace to the next one: the restarted
# daemon moves the whole file aside as /tmp/vaskel.out.1 (the older
# generations one further) and starts a file of its own.
source "$(dirname "$0")/lib.sh"

start_upstream
start_kivsim
set_config DNSLocalHostname 3-sw1 DNSServer.0.IPAddress 1-127.0.0.2
printf 'older run\n' >"$TRACE.1"
start_vaskel_keeping_trace
wait_for "the first configuration acknowledged" trace_has "sent conf_read_ack"
kill_vaskel SEGV
cp "$TRACE" "$E2E_LOGS/crashed-trace"

start_vaskel_keeping_trace
# Until the new daemon has moved it aside, the crashed one's file is the
# current one.
wait_for "the crashed daemon's whole trace as $TRACE.1" cmp -s "$E2E_LOGS/crashed-trace" "$TRACE.1"
current_has() { cut -d' ' -f3- "$TRACE" | grep -Fxq -- "$1"; }
wait_for "the restarted daemon configured" current_has "sent conf_read_ack"
expect_file "$TRACE.2" $'older run\n'
[ "$(grep -c 'activate_config (first_config=1)' "$TRACE")" = 1 ] ||
  fail "$TRACE holds more than the restarted daemon's own run"
echo PASS
