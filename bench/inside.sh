#!/usr/bin/env bash
# The benchmark run itself, inside scripts/sandbox (scripts/bench starts it):
# the upstream name server, kivsim, the daemon with its own named, then every
# whole-process measurement and the in-process benchmarks. Measurements go
# to OUT/samples.txt as "sample NAME VALUE" / "value NAME VALUE" lines (see
# bench/vaskel_bench.cpp), the in-process benchmarks to OUT/micro.json;
# progress goes to stderr.
#
#   bench/inside.sh BUILD_DIR OPENRESOLV_COMMAND RESOLVED_DIR OUT full|quick
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin=$1
resolvconf=$2
resolved_dir=$3
out=$4
mode=$5
[ -n "${SANDBOX:-}" ] || { echo "bench: runs only inside scripts/sandbox" >&2; exit 2; }

# Every ratio comes from rounds in which its two sides take turns, so that a
# drift in the machine's load hits both; the full run has at least 5 rounds
# of each.
if [ "$mode" = quick ]; then
  startups=5 idle_windows=2 idle_window_s=2 lookup_rounds=2 lookup_s=0.5 budget_lookups=2000
  peer_rounds=2 peer_s=0.5
  recoveries=2 activations=10 activation_rounds=5 restarts=5 restart_rounds=5
  chunks=2 chunk_lookups=1000 chunk_activations=10 micro_s=0.05
else
  startups=30 idle_windows=6 idle_window_s=10 lookup_rounds=7 lookup_s=2 budget_lookups=20000
  peer_rounds=7 peer_s=1
  recoveries=6 activations=60 activation_rounds=6 restarts=30 restart_rounds=6
  chunks=10 chunk_lookups=10000 chunk_activations=100 micro_s=0.5
fi

export KIV_BUS=/run/kiv/bus
samples=$out/samples.txt
: >"$samples"
log=$out/logs
mkdir -p "$log"
orv=$(dirname "$(dirname "$(dirname "$resolvconf")")")

step() { echo "bench: $*" >&2; }
fail() { echo "bench: $*" >&2; exit 1; }
record() { echo "$*" >>"$samples"; }
measure() { "$bin/bench/vaskel_bench" "$@" >>"$samples"; }
kivctl() { "$bin/kivctl" "$@"; }
now_ns() { date +%s%N; }
rss_kb() { awk '/^Rss:/ {print $2}' "/proc/$1/smaps_rollup"; }
cpu_ns() { awk '{print $1}' "/proc/$1/schedstat"; }          # time on a CPU, ns
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }     # utime + stime, clock ticks
context_switches() { awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {s += $2} END {print s}' "/proc/$1/status"; }
all_threads_cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f\n", s}'; }
per_lookup_us() { awk -v d="$1" -v n="$2" 'BEGIN {print d / n / 1000}'; }
per_hour_ms() { awk -v c="$1" -v w="$2" 'BEGIN {print c / w * 3600 * 1000}'; }  # CPU ns over wall ns

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "${resolved:-}" ]; then "$here/bench/resolved.sh" stop "$resolved"; fi
  "$here/scripts/upstream-dns" stop
  /usr/bin/killall -9 named 2>/dev/null || true
}
trap cleanup EXIT

record "value load_average_1m_start $(cut -d' ' -f1 /proc/loadavg)"
record "value cpus $(nproc)"

# ---- the world: upstream, kivsim, the configuration --------------------------
step "starting the upstream name server and kivsim"
"$here/scripts/upstream-dns" start || fail "the upstream name server did not start"
"$bin/kivsim" --db /run/kiv/kivsim.db 2>"$log/kivsim.log" &
pids+=($!)
for _ in $(seq 50); do [ -S $KIV_BUS ] && break; sleep 0.1; done
[ -S $KIV_BUS ] || fail "kivsim did not start (see $log/kivsim.log)"

# The servers come from the DHCP client's file, so that a search-list change
# does not restart named; the search list is static.
printf 'nameserver 127.0.0.2\nnameserver fd00::53\n' >/etc/resolv.conf.tarvex
search_key=Global.Network.DNSSearchList.1.DomainName
kivctl config set \
  Global.Network.IPv4Enable True Global.Network.IPv6Enable True \
  Global.Network.DNSClientEnable True \
  Global.Network.DNSLocalHostname 3-sw1.corp.example \
  Global.Network.DNSServerDiscovery Dhcp Global.Network.DNSServers 2 \
  Global.Network.DNSServer.0.IPAddress 1-127.0.0.2 \
  Global.Network.DNSServer.1.IPAddress 2-fd00::53 \
  Global.Network.DNSServer.2.IPAddress 0- \
  Global.Network.DNSSearchListDiscovery Static Global.Network.DNSSearchLists 2 \
  Global.Network.DNSSearchList.0.DomainName 3-lab \
  $search_key 3-example.net >/dev/null || fail "cannot configure kivsim"

# ---- start-up and idle memory, against the baseline program ------------------
# Pages of a freshly built program that are not yet written back count as
# private dirty while mapped; write them back first.
sync "$bin/vaskel" "$bin/bench/idle_baseline"
step "start-up to ready_for_conf and idle memory ($startups starts of vaskel and of the baseline)"
measure startup --vaskel "$bin/vaskel" --baseline "$bin/bench/idle_baseline" --count "$startups"

# ---- the daemon under test ------------------------------------------------------
step "starting vaskel"
# The daemon restarts named only when it installs a new /etc/named.conf (or
# the servers are static); the starts above left one in place, so it goes,
# and this daemon's first activation starts the named it then knows about.
rm -f /etc/named.conf
# The starts above left their trace, whose last line this waits for.
rm -f /tmp/vaskel.out*
"$bin/vaskel" 2>"$log/vaskel.log" &
vaskel=$!
pids+=("$vaskel")
for _ in $(seq 100); do
  grep -q "sent conf_read_ack" /tmp/vaskel.out 2>/dev/null && break
  kill -0 $vaskel 2>/dev/null || fail "vaskel ended early"
  sleep 0.1
done
grep -q "sent conf_read_ack" /tmp/vaskel.out || fail "vaskel did not apply its configuration"
kivctl lookup www.lab >"$log/first-lookup.txt" || true
grep -q '^result=0 ' "$log/first-lookup.txt" ||
  fail "a lookup through vaskel failed: $(head -1 "$log/first-lookup.txt")"
sleep 1
rss_first=$(rss_kb $vaskel)
record "value rss_after_first_activation_kb $rss_first"

# ---- idle CPU, vaskel and the baseline side by side -------------------------------
# From /proc/PID/schedstat (time on a CPU in ns): utime + stime count whole
# 10 ms ticks, too coarse for a minute of idling.
step "idle CPU ($idle_windows windows of $idle_window_s s)"
"$bin/bench/idle_baseline" &
baseline=$!
pids+=("$baseline")
sleep 0.5
total_ns=0 total_wall=0
ticks0=$(cpu_ticks $vaskel)
switches0=$(context_switches $vaskel)
for _ in $(seq "$idle_windows"); do
  v0=$(cpu_ns $vaskel) b0=$(cpu_ns $baseline) t0=$(now_ns)
  sleep "$idle_window_s"
  v1=$(cpu_ns $vaskel) b1=$(cpu_ns $baseline) t1=$(now_ns)
  record "sample idle_cpu_window_ms_per_hour $(per_hour_ms $((v1 - v0)) $((t1 - t0)))"
  record "sample baseline_cpu_ms_per_hour $(per_hour_ms $((b1 - b0)) $((t1 - t0)))"
  total_ns=$((total_ns + v1 - v0)) total_wall=$((total_wall + t1 - t0))
done
ticks1=$(cpu_ticks $vaskel)
switches1=$(context_switches $vaskel)
record "value idle_cpu_ms_per_hour $(per_hour_ms $total_ns $total_wall)"
# Every time the idle daemon was put on a CPU: each wake-up is a context
# switch, voluntary (it slept and was woken) or not.
record "value idle_wakeups_per_hour $(awk -v n=$((switches1 - switches0)) -v w=$total_wall \
  'BEGIN {print n / w * 3600 * 1e9}')"
record "value idle_window_s $(awk -v w=$total_wall 'BEGIN {print w / 1e9}')"
# The same from utime + stime, which only counts whole clock ticks (10 ms).
record "value idle_cpu_stat_ms_per_hour $(per_hour_ms \
  "$(( (ticks1 - ticks0) * 1000000000 / $(getconf CLK_TCK) ))" $total_wall)"
kill $baseline

# ---- memory growth: 100,000 lookups and 1,000 activations ----------------------
step "memory growth ($chunks rounds of $chunk_lookups lookups and $chunk_activations activations)"
for chunk in $(seq "$chunks"); do
  "$bin/bench/vaskel_bench" load --count "$chunk_lookups" --inflight 16 >/dev/null
  "$bin/bench/vaskel_bench" activation --label growth --key $search_key \
    --value 3-example.org --value 3-example.net --count "$chunk_activations" >/dev/null
  sleep 0.5
  record "value rss_after_round_${chunk}_kb $(rss_kb $vaskel)"
  if [ "$chunk" = 1 ]; then rss_round1=$(rss_kb $vaskel); fi
done
sleep 1
rss_last=$(rss_kb $vaskel)
record "value rss_growth_kb $((rss_last - rss_first))"
record "value rss_growth_after_round_1_kb $((rss_last - rss_round1))"
record "value growth_lookups $((chunks * chunk_lookups))"
record "value growth_activations $((chunks * chunk_activations))"

# ---- lookups: through the daemon against direct getaddrinfo ---------------------
step "lookups ($lookup_rounds rounds of ${lookup_s} s per kind)"
measure lookup --name www.lab --rounds "$lookup_rounds" --seconds "$lookup_s" --inflight 16 \
  --latencies "$out"

# ---- where a lookup's CPU time goes, by process, on each road ---------------------
step "CPU time per lookup by process (3 rounds of $budget_lookups lookups, 16 in flight)"
kivsim=${pids[0]}
named_pid=$(pidof named)
for _ in 1 2 3; do
  v0=$(all_threads_cpu_ns "$vaskel") k0=$(all_threads_cpu_ns "$kivsim") n0=$(all_threads_cpu_ns "$named_pid")
  client=$("$bin/bench/vaskel_bench" load --count "$budget_lookups" --inflight 16 |
           awk '$2 == "load_client_cpu_us_per_lookup" {print $3}')
  v1=$(all_threads_cpu_ns "$vaskel") k1=$(all_threads_cpu_ns "$kivsim") n1=$(all_threads_cpu_ns "$named_pid")
  record "sample cpu_via_daemon_vaskel_us $(per_lookup_us $((v1 - v0)) "$budget_lookups")"
  record "sample cpu_via_daemon_kivsim_us $(per_lookup_us $((k1 - k0)) "$budget_lookups")"
  record "sample cpu_via_daemon_named_us $(per_lookup_us $((n1 - n0)) "$budget_lookups")"
  record "sample cpu_via_daemon_client_us $client"
  n0=$(all_threads_cpu_ns "$named_pid")
  client=$("$bin/bench/vaskel_bench" direct --count "$budget_lookups" --inflight 16 |
           awk '$2 == "direct_client_cpu_us_per_lookup" {print $3}')
  n1=$(all_threads_cpu_ns "$named_pid")
  record "sample cpu_direct_named_us $(per_lookup_us $((n1 - n0)) "$budget_lookups")"
  record "sample cpu_direct_client_us $client"
done

# ---- lookups: through the daemon against systemd-resolved over varlink ------------
# The same upstream, the same names: one from /etc/hosts, one cached by each
# side (the daemon's road: bus, daemon, getaddrinfo, its named's cache;
# systemd-resolved's: varlink, its own cache).
step "lookups against systemd-resolved ($peer_rounds rounds of ${peer_s} s per kind)"
echo "192.0.2.98 hosts.bench" >>/etc/hosts
resolved=$("$here/bench/resolved.sh" start "$resolved_dir")
measure peer --name www.lab --hosts-name hosts.bench --rounds "$peer_rounds" --seconds "$peer_s" \
  --inflight 16 --latencies "$out"
step "CPU time per lookup by process over varlink (3 rounds of $budget_lookups lookups)"
for _ in 1 2 3; do
  r0=$(all_threads_cpu_ns "$resolved")
  client=$("$bin/bench/vaskel_bench" varlink-load --name www.lab --count "$budget_lookups" \
             --inflight 16 | awk '$2 == "varlink_client_cpu_us_per_lookup" {print $3}')
  r1=$(all_threads_cpu_ns "$resolved")
  record "sample cpu_via_resolved_resolved_us $(per_lookup_us $((r1 - r0)) "$budget_lookups")"
  record "sample cpu_via_resolved_client_us $client"
done
cp /run/resolved.log "$log/resolved.log"
"$here/bench/resolved.sh" stop "$resolved"
resolved=""

# ---- activation without a named restart, against openresolv --------------------
step "activation on a search-list change against openresolv ($activations each)"
measure activation --label activation --key $search_key \
  --value 3-example.org --value 3-example.net --count "$activations" --rounds "$activation_rounds" \
  --stdin "$orv/input-a" --stdin "$orv/input-b" -- "$resolvconf" -a eth0
cp "$orv/out/resolv.conf" "$log/openresolv-resolv.conf"
cp /etc/resolv.conf "$log/vaskel-resolv.conf"

# ---- activation that restarts named, against named alone ------------------------
step "activation restarting named against named -c /etc/named.conf ($restarts each)"
kivctl config set Global.Network.DNSServerDiscovery Static >/dev/null
kivctl commit >/dev/null
named=$(command -v named || echo /usr/sbin/named)
# The daemon is stopped while named runs alone, so that its watch does not
# start a named of its own meanwhile.
measure activation --label restart --key $search_key \
  --value 3-example.org --value 3-example.net --count "$restarts" --rounds "$restart_rounds" \
  --expect-named --stop-named --daemon-pid $vaskel -- "$named" -c /etc/named.conf

# ---- named killed outright: until a named answers again, against named alone ----
# With static servers each round's closing commit restarts named, which
# starts the watch's count of restarts afresh.
step "named killed and brought back by the daemon, against named alone ($recoveries rounds)"
measure recovery --count "$recoveries" --settle-ms 1000 --daemon-pid $vaskel --key $search_key \
  --value 3-example.org --value 3-example.net -- "$named" -c /etc/named.conf

# ---- the status report and the forwarders' alarm (bench/status_bench.sh) --------
"$here/bench/status_bench.sh" "$bin" "$mode" >>"$samples"

# ---- slow names outstanding (a silent upstream; changes the servers) -------------
"$here/bench/slow_lookups.sh" "$bin" "$vaskel" "$mode" >>"$samples"

# ---- the daemon's own work, in-process ------------------------------------------
step "in-process benchmarks"
"$bin/bench/micro_bench" --benchmark_min_time="$micro_s" --benchmark_repetitions=3 \
  --benchmark_format=json >"$out/micro.json" 2>"$log/micro.log"

record "value load_average_1m_end $(cut -d' ' -f1 /proc/loadavg)"
# The daemon's trace (millisecond stamps), where an activation's steps show.
cp /tmp/vaskel.out* "$log/" 2>/dev/null || true
step "done"
