#!/usr/bin/env python3
"""Turns one benchmark run into the table, the figure lines and the pictures
of scripts/bench.

    bench/report.py OUT_DIR

OUT_DIR holds samples.txt ("sample NAME VALUE" and "value NAME VALUE" lines,
see bench/vaskel_bench.cpp and bench/inside.sh), micro.json (Google
Benchmark's JSON) and the latencies of single lookups
(latency_ROAD_us.txt). A repeated measurement is reported as its median
with its spread (min..max, n). A ratio is measured in rounds in which its
two sides take turns, one ratio per round: the figure is the median of the
rounds, with the lowest and the highest beside it. The table is followed by
one line per figure, "bench: NAME=VALUE", numbers only, units in the name,
and "bench: NAME_min=" and "NAME_max=" for each figure measured in rounds.
Then the pictures: one SVG per group and index.html (bench/pictures.py).
"""

import json
import os
import re
import statistics
import sys

import pictures


def load(out_dir):
    samples, values = {}, {}
    with open(os.path.join(out_dir, "samples.txt")) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 3:
                continue
            kind, name, text = parts
            try:
                number = float(text)
            except ValueError:
                continue
            if kind == "sample":
                samples.setdefault(name, []).append(number)
            elif kind == "value":
                values[name] = number
    return samples, values


def load_micro(out_dir):
    path = os.path.join(out_dir, "micro.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        data = json.load(f)
    rows = []
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name") != "median":
            continue
        unit = b.get("time_unit", "ns")
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]
        rows.append((b["run_name"], b["real_time"] * scale, b["cpu_time"] * scale))
    return rows


def fmt(x, digits=3):
    if x is None:
        return "-"
    if abs(x) >= 1000:
        return "%.0f" % x
    return ("%." + str(digits) + "g") % x


class Report:
    def __init__(self, samples, values):
        self.samples, self.values = samples, values
        self.rows = []     # (figure, min-median-max, how, goal, verdict)
        self.lines = []    # (name, value)
        self.missing = []

    def med(self, name):
        s = self.samples.get(name)
        if not s:
            self.missing.append(name)
            return None
        return statistics.median(s)

    def spread(self, name):
        s = self.samples.get(name)
        if not s:
            return "-"
        return "%s..%s n=%d" % (fmt(min(s)), fmt(max(s)), len(s))

    def value(self, name):
        if name not in self.values:
            self.missing.append(name)
            return None
        return self.values[name]

    def figure(self, name, value, spread, goal=None, ok=None):
        verdict = "-" if ok is None or value is None else ("met" if ok(value) else "NOT MET")
        self.rows.append((name, fmt(value), spread, goal or "", verdict))
        self.lines.append((name, value))

    def rounds(self, name, sample_name=None, goal=None, ok=None, how=None):
        """A figure measured once per round: the median of the rounds, with
        their lowest and highest, in the table and in the figure lines."""
        s = self.samples.get(sample_name or name)
        if not s:
            self.missing.append(sample_name or name)
            self.figure(name, None, "-", goal, ok)
            return None
        self.spread_figure(name, s, how or "%d rounds" % len(s), goal, ok)
        return statistics.median(s)

    def spread_figure(self, name, s, how, goal=None, ok=None):
        m = statistics.median(s)
        verdict = "-" if ok is None else ("met" if ok(m) else "NOT MET")
        self.rows.append((name, "%s - %s - %s" % (fmt(min(s)), fmt(m), fmt(max(s))), how,
                          goal or "", verdict))
        self.lines.append((name, m))
        self.lines.append((name + "_min", min(s)))
        self.lines.append((name + "_max", max(s)))

    def support(self, name, value, spread=""):
        self.rows.append(("  " + name, fmt(value), spread, "", ""))
        self.lines.append((name, value))


def quantile(samples, q):
    """Nearest rank, as bench/stats.h."""
    s = sorted(samples)
    return s[max(0, min(len(s) - 1, int(-(-q * len(s) // 1)) - 1))]


def ratio(a, b):
    return a / b if a is not None and b else None


def chunks(samples, n=5):
    """`samples` cut into n runs of consecutive samples (the last takes the
    rest)."""
    size = len(samples) // n
    if size == 0:
        return [samples]
    return [samples[i * size:(i + 1) * size if i < n - 1 else len(samples)] for i in range(n)]


def main():
    out_dir = sys.argv[1]
    samples, values = load(out_dir)
    r = Report(samples, values)

    def at_least(g):
        return lambda v: v >= g

    def at_most(g):
        return lambda v: v <= g

    # Lookups.
    r1 = r.med("lookup_throughput_ratio_1")
    r16 = r.med("lookup_throughput_ratio_16")
    both = [x for x in (r1, r16) if x is not None]
    r.figure("lookup_throughput_ratio", min(both) if both else None,
             "lower of 1 and 16 in flight", ">= 0.9", at_least(0.9))
    r.rounds("lookup_throughput_ratio_1", goal=">= 0.9", ok=at_least(0.9))
    r.rounds("lookup_throughput_ratio_16", goal=">= 0.9", ok=at_least(0.9))
    for name in ("lookup_daemon_1_per_s", "lookup_direct_1_per_s", "lookup_daemon_16_per_s",
                 "lookup_direct_16_per_s"):
        r.support(name, r.med(name), r.spread(name))
    r.rounds("lookup_added_p50_us", goal="<= 25", ok=at_most(25))
    r.rounds("lookup_added_p99_us")
    for name in ("lookup_daemon_p50_us", "lookup_direct_p50_us", "lookup_daemon_p99_us",
                 "lookup_direct_p99_us", "bus_roundtrip_p50_us", "bus_roundtrip_p99_us",
                 "lookup_daemon_own_p50_us", "bus_echo_16_per_s"):
        r.support(name, r.med(name), r.spread(name))

    # Where a lookup's CPU time goes (16 in flight), by process.
    via = [r.med("cpu_via_daemon_" + p + "_us") for p in ("vaskel", "kivsim", "named", "client")]
    direct = [r.med("cpu_direct_" + p + "_us") for p in ("named", "client")]
    for name in ("cpu_via_daemon_vaskel_us", "cpu_via_daemon_kivsim_us", "cpu_via_daemon_named_us",
                 "cpu_via_daemon_client_us"):
        r.support(name, r.med(name), r.spread(name))
    r.support("cpu_via_daemon_total_us",
              sum(via) if all(v is not None for v in via) else None, "per lookup, all processes")
    for name in ("cpu_direct_named_us", "cpu_direct_client_us"):
        r.support(name, r.med(name), r.spread(name))
    r.support("cpu_direct_total_us",
              sum(direct) if all(v is not None for v in direct) else None, "per lookup, all processes")

    # Lookups against systemd-resolved over varlink.
    r.rounds("lookup_vs_resolved_p50_ratio_hosts", goal="<= 0.6", ok=at_most(0.6))
    r.rounds("lookup_vs_resolved_p50_ratio_cached", goal="<= 0.6", ok=at_most(0.6))
    r.rounds("lookup_vs_resolved_throughput_16", goal=">= 1.5", ok=at_least(1.5))
    for name in ("peer_daemon_hosts_p50_us", "peer_resolved_hosts_p50_us",
                 "peer_daemon_cached_p50_us", "peer_resolved_cached_p50_us",
                 "peer_resolved_cached_p99_us", "peer_daemon_16_per_s", "peer_resolved_16_per_s",
                 "cpu_via_resolved_resolved_us", "cpu_via_resolved_client_us"):
        r.support(name, r.med(name), r.spread(name))
    res = [r.med("cpu_via_resolved_" + p + "_us") for p in ("resolved", "client")]
    r.support("cpu_via_resolved_total_us",
              sum(res) if all(v is not None for v in res) else None, "per lookup, all processes")

    # Activations.
    act, orv = r.med("activation_daemon_ms"), r.med("activation_compare_ms")
    r.rounds("activation_vs_openresolv_ratio", "activation_ratio", "<= 0.3", at_most(0.3))
    r.support("activation_ms", act, r.spread("activation_daemon_ms"))
    r.support("openresolv_ms", orv, r.spread("activation_compare_ms"))
    restart, named = r.med("restart_daemon_ms"), r.med("restart_compare_ms")
    r.rounds("activation_restart_overhead_ratio", "restart_ratio", "<= 1.2", at_most(1.2))
    r.support("activation_restart_ms", restart, r.spread("restart_daemon_ms"))
    r.support("named_start_ms", named, r.spread("restart_compare_ms"))
    recovery, serve = r.med("named_recovery_ms"), r.med("named_serve_ms")
    r.rounds("named_recovery_vs_start_ratio", goal="<= 1.3", ok=at_most(1.3))
    r.support("named_recovery_ms", recovery, r.spread("named_recovery_ms"))
    r.support("named_serve_ms", serve, r.spread("named_serve_ms"))

    # Slow names outstanding (bench/slow_lookups.sh).
    fast = r.samples.get("lookup_fast_while_slow_ms")
    if not fast:
        r.missing.append("lookup_fast_while_slow_ms")
    # Alone first, then with the slow names (which cannot be called back):
    # the spread is over 5 runs of consecutive samples, not interleaved rounds.
    if fast:
        r.spread_figure("lookup_fast_while_slow_p99_ms",
                        [quantile(c, 0.99) for c in chunks(fast)], "p99 of 5 runs in turn",
                        "<= 2", at_most(2))
    else:
        r.figure("lookup_fast_while_slow_p99_ms", None, "-", "<= 2", at_most(2))
    r.support("lookup_fast_alone_ms", r.med("lookup_fast_alone_ms"),
              r.spread("lookup_fast_alone_ms"))
    slow, alone = r.samples.get("commit_while_slow_ms"), r.samples.get("commit_alone_ms")
    if slow and alone:
        r.spread_figure("commit_while_slow_ratio",
                        [statistics.median(a) / statistics.median(b)
                         for a, b in zip(chunks(slow), chunks(alone))],
                        "5 runs in turn, not interleaved", "<= 1.5", at_most(1.5))
    else:
        r.missing.append("commit_while_slow_ms")
        r.figure("commit_while_slow_ratio", None, "-", "<= 1.5", at_most(1.5))
    for name in ("commit_while_slow_ms", "commit_alone_ms"):
        r.support(name, r.med(name), r.spread(name))
    for name in ("slow_answered_while_measuring", "threads_before_slow", "threads_with_slow",
                 "threads_after_slow", "threads_gone_after_s"):
        r.support(name, r.value(name))

    # Whether DNS works (bench/status_bench.sh).
    r.figure("forwarder_down_detect_ms", r.med("forwarder_down_detect_ms"),
             r.spread("forwarder_down_detect_ms"), "<= 5000", at_most(5000))
    r.figure("status_p50_us", r.med("status_p50_us"), r.spread("status_p50_us"), "<= 1000",
             at_most(1000))
    r.support("status_p99_us", r.med("status_p99_us"), r.spread("status_p99_us"))

    # Start-up.
    r.rounds("startup_to_ready_ms", goal="<= 5 (median)", ok=at_most(5), how="%d starts" % len(
        r.samples.get("startup_to_ready_ms", [])))

    # Memory.
    rss, base = r.med("idle_rss_kb"), r.med("baseline_rss_kb")
    r.rounds("idle_rss_kb", how="starts")
    r.support("baseline_rss_kb", base, r.spread("baseline_rss_kb"))
    r.rounds("idle_rss_vs_baseline_ratio", "idle_rss_ratio", "<= 1.2", at_most(1.2),
             "each start against the baseline's after it")
    r.rounds("idle_private_dirty_kb", goal="<= 400", ok=at_most(400), how="starts")
    r.support("baseline_private_dirty_kb", r.med("baseline_private_dirty_kb"),
              r.spread("baseline_private_dirty_kb"))
    lookups, activations = r.value("growth_lookups"), r.value("growth_activations")
    r.figure("rss_growth_kb", r.value("rss_growth_kb"),
             "after %s lookups, %s activations" % (fmt(lookups), fmt(activations)), "<= 64",
             at_most(64))
    r.support("rss_after_first_activation_kb", r.value("rss_after_first_activation_kb"))
    r.support("rss_growth_after_round_1_kb", r.value("rss_growth_after_round_1_kb"))

    # Idle CPU.
    r.figure("idle_cpu_ms_per_hour", r.value("idle_cpu_ms_per_hour"),
             r.spread("idle_cpu_window_ms_per_hour"), "<= 1", at_most(1))
    windows = r.samples.get("idle_cpu_window_ms_per_hour")
    if windows:
        r.lines.append(("idle_cpu_ms_per_hour_min", min(windows)))
        r.lines.append(("idle_cpu_ms_per_hour_max", max(windows)))
    r.figure("idle_wakeups_per_hour", r.value("idle_wakeups_per_hour"),
             "over %s s" % fmt(r.value("idle_window_s")), "0", at_most(0))
    r.support("idle_cpu_stat_ms_per_hour", r.value("idle_cpu_stat_ms_per_hour"),
              "utime+stime, 10 ms ticks")
    r.support("baseline_cpu_ms_per_hour", r.med("baseline_cpu_ms_per_hour"),
              r.spread("baseline_cpu_ms_per_hour"))

    # Size on the switch.
    size = r.value("arm64_daemon_stripped_bytes")
    r.figure("arm64_daemon_stripped_bytes", size, "cross build, stripped", "<= 262144",
             at_most(262144))
    r.support("arm64_daemon_loaded_bytes", r.value("arm64_daemon_loaded_bytes"),
              "code and data, without the file's page padding")

    # The machine.
    r.support("load_average_1m_start", r.value("load_average_1m_start"))
    r.support("load_average_1m_end", r.value("load_average_1m_end"))
    r.support("cpus", r.value("cpus"))

    widths = [max(len(row[i]) for row in r.rows + [("figure", "min - median - max", "how", "goal",
                                                     "")])
              for i in range(5)]
    header = ("figure", "min - median - max", "how", "goal", "")
    table = ["  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip(),
             "  ".join("-" * w for w in widths)]
    for row in r.rows:
        table.append("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())

    micro = load_micro(out_dir)
    if micro:
        table.append("")
        table.append("in-process (median of 3 repetitions)          wall          cpu")
        for name, real_ns, cpu_ns in micro:
            table.append("  %-40s %10.2f us %10.2f us" % (name, real_ns / 1000, cpu_ns / 1000))
    print("\n".join(table))

    print()
    for name, v in r.lines:
        if v is not None:
            print("bench: %s=%s" % (name, ("%.6g" % v)))
    for name, real_ns, _ in micro:
        key = re.sub(r"[^a-z0-9]+", "_", name.replace("BM_", "").lower()).strip("_")
        print("bench: micro_%s_ns=%.6g" % (key, real_ns))

    pictures.draw(out_dir, samples, "\n".join(table))
    print("bench: pictures in %s/index.html" % out_dir, file=sys.stderr)

    if r.missing:
        print("bench: missing measurements: " + ", ".join(sorted(set(r.missing))),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
