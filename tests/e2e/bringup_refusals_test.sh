# A platform that refuses a step of the bring-up ends the daemon with the
# exit status that names the step; a refused name-service registration does
# not stop it.
source "$(dirname "$0")/lib.sh"

# refused STEP STATUS TRACE_LINE: against a kivsim refusing STEP, the daemon
# exits with STATUS after tracing TRACE_LINE (- for none).
refused() {
  local step=$1 status=$2 line=$3
  start_kivsim --refuse "$step"
  start_vaskel
  wait_exit "$VASKEL_PID"
  VASKEL_PID=
  expect_eq "exit status with '$step' refused" "$status" "$EXIT_STATUS"
  [ "$line" = - ] || trace_has "$line" || fail "'$step' refused: no trace line '$line'"
  stop_kivsim
}

refused insert 1 -
refused producer 2 "dru_recv_msg: couldn't add producer for events"
refused subscribe 2 "dru_recv_msg: couldn't subscribe for events"
refused store-init 3 -

start_kivsim --refuse register
start_configured_vaskel
trace_has "dru_register: unable to register with DRU at DRU_CHASSIS_SCOPE" ||
  fail "a refused registration is not traced"

echo PASS
