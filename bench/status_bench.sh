#!/usr/bin/env bash
# Whether DNS works, benchmarked, inside scripts/sandbox (called by
# bench/inside.sh while the daemon forwards to the upstream name server):
# the status report's round trip (bench/status_bench.cpp), then how long
# after a lookup has failed the forwarders' alarm is raised, with the
# upstream made silent (stopped, so that it takes queries and answers none),
# each time from the lookup's reply to the alarm, both read from the
# daemon's trace, which stamps each line to the millisecond. Measurements
# go to stdout as "sample" lines.
#
#   bench/status_bench.sh BUILD_DIR full|quick
set -euo pipefail
bin=$1
mode=$2
[ -n "${SANDBOX:-}" ] || { echo "bench: runs only inside scripts/sandbox" >&2; exit 2; }
if [ "$mode" = quick ]; then rounds=2 count=50 outages=1; else rounds=5 count=500 outages=3; fi
step() { echo "bench: $*" >&2; }
fail() { echo "bench: $*" >&2; exit 1; }
trace() { cat /tmp/vaskel.out.[1-5] /tmp/vaskel.out 2>/dev/null || true; }
# ms_of LINE: the milliseconds of the day of a trace line's stamp.
ms_of() { awk '{split($2, t, /[:.]/); print ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4]}' <<<"$1"; }
upstream=$(cat /run/upstream/named.pid)
trap 'kill -CONT "$upstream" 2>/dev/null || true' EXIT

step "the status report ($rounds rounds of $count)"
"$bin/bench/status_bench" --rounds "$rounds" --count "$count"

step "forwarders' alarm after a failed lookup, upstream silent ($outages times)"
for n in $(seq "$outages"); do
  "$bin/vaskel" --status --probe | grep -q "^alarm: none$" || fail "the alarm is raised before the outage"
  raised=$(trace | grep -c "forwarder_health: alarm raised" || true)
  kill -STOP "$upstream"
  name="down$n-$RANDOM.lab."
  out=$("$bin/kivctl" lookup "$name" --timeout 60 2>/dev/null || true)
  [[ $out == "result=0 "* ]] && fail "$name resolved through a silent upstream"
  for _ in $(seq 100); do
    [ "$(trace | grep -c "forwarder_health: alarm raised" || true)" -gt "$raised" ] && break
    sleep 0.1
  done
  alarm=$(trace | grep "forwarder_health: alarm raised" | tail -n 1)
  [ "$(trace | grep -c "forwarder_health: alarm raised")" -gt "$raised" ] ||
    fail "no alarm within 10 s of the failed lookup"
  failed=$(trace | grep -F "lookup request for $name " | tail -n 1)
  [ -n "$failed" ] || fail "no trace of the lookup of $name"
  echo "sample forwarder_down_detect_ms $(( $(ms_of "$alarm") - $(ms_of "$failed") ))"
  kill -CONT "$upstream"
  "$bin/vaskel" --status --probe | grep -q "^alarm: none$" || fail "the alarm stays after the outage"
done
