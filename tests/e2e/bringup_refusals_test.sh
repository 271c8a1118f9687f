# A platform that refuses a step of the bring-up ends the daemon with the
# exit status that names the step; a refused name-service registration does
# not stop it.
source "$(dirname "$0")/lib.sh"

# refused STEP STATUS TRACE_LINE STDERR_LINE: against a kivsim refusing STEP,
# the daemon exits with STATUS after tracing TRACE_LINE (- for none) and
# telling a person STDERR_LINE on its standard error.
refused() {
  local step=$1 status=$2 line=$3 said=$4
  start_kivsim --refuse "$step"
  : >"$E2E_LOGS/vaskel.log"
  start_vaskel
  wait_exit "$VASKEL_PID"
  VASKEL_PID=
  expect_eq "exit status with '$step' refused" "$status" "$EXIT_STATUS"
  [ "$line" = - ] || trace_has "$line" || fail "'$step' refused: no trace line '$line'"
  grep -Fxq -- "vaskel: $said" "$E2E_LOGS/vaskel.log" ||
    fail "'$step' refused: stderr lacks '$said': $(cat "$E2E_LOGS/vaskel.log")"
  stop_kivsim
}

refused insert 1 - "cannot join the bus at $E2E_BUS"
refused producer 2 "dru_recv_msg: couldn't add producer for events" \
  "the event service refused the daemon as a producer"
refused subscribe 2 "dru_recv_msg: couldn't subscribe for events" \
  "the event service refused a subscription of the daemon"
refused store-init 3 - "the configuration store refused the daemon's client"

start_kivsim --refuse register
start_configured_vaskel
trace_has "dru_register: unable to register with DRU at DRU_CHASSIS_SCOPE" ||
  fail "a refused registration is not traced"

echo PASS
