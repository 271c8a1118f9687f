# Shared by the process tests (tests/process/*.sh), sourced after their
# skip checks: a temporary folder `tmp`, removed at exit together with the
# processes listed in `pids`; `fail`, which shows the logs kept in `tmp`;
# and `until_ok`.

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  local f
  for f in "$tmp"/*.log; do
    [ -e "$f" ] || continue
    echo "--- $f"
    tail -n 50 "$f"
  done
  exit 1
}

# until_ok DESCRIPTION COMMAND...: retries, for up to 15 s, a condition that
# becomes true once the processes have exchanged their messages.
until_ok() {
  local what=$1
  shift
  for _ in $(seq 150); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "never: $what"
}
