#!/usr/bin/env python3
"""Turns one benchmark run into the table and the figure lines of scripts/bench.

    bench/report.py OUT_DIR

OUT_DIR holds samples.txt ("sample NAME VALUE" and "value NAME VALUE" lines,
see bench/vaskel_bench.cpp and bench/inside.sh) and micro.json (Google
Benchmark's JSON). A repeated measurement is reported as its median with its
spread (min..max, n); a ratio of two repeated measurements is the ratio of
their medians. The table is followed by one line per figure,
"bench: NAME=VALUE", numbers only, units in the name.
"""

import json
import os
import re
import statistics
import sys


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
        self.rows = []     # (figure, value, spread, goal, verdict)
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

    def support(self, name, value, spread=""):
        self.rows.append(("  " + name, fmt(value), spread, "", ""))
        self.lines.append((name, value))


def quantile(samples, q):
    """Nearest rank, as bench/stats.h."""
    s = sorted(samples)
    return s[max(0, min(len(s) - 1, int(-(-q * len(s) // 1)) - 1))]


def ratio(a, b):
    return a / b if a is not None and b else None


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
    r.figure("lookup_throughput_ratio_1", r1, r.spread("lookup_throughput_ratio_1"), ">= 0.9",
             at_least(0.9))
    r.figure("lookup_throughput_ratio_16", r16, r.spread("lookup_throughput_ratio_16"), ">= 0.9",
             at_least(0.9))
    for name in ("lookup_daemon_1_per_s", "lookup_direct_1_per_s", "lookup_daemon_16_per_s",
                 "lookup_direct_16_per_s"):
        r.support(name, r.med(name), r.spread(name))
    r.figure("lookup_added_p50_us", r.med("lookup_added_p50_us"), r.spread("lookup_added_p50_us"),
             "<= 25", at_most(25))
    r.figure("lookup_added_p99_us", r.med("lookup_added_p99_us"), r.spread("lookup_added_p99_us"))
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

    # Activations.
    act, orv = r.med("activation_daemon_ms"), r.med("activation_compare_ms")
    r.figure("activation_vs_openresolv_ratio", ratio(act, orv), "ratio of medians", "<= 0.3",
             at_most(0.3))
    r.support("activation_ms", act, r.spread("activation_daemon_ms"))
    r.support("openresolv_ms", orv, r.spread("activation_compare_ms"))
    restart, named = r.med("restart_daemon_ms"), r.med("restart_compare_ms")
    r.figure("activation_restart_overhead_ratio", ratio(restart, named), "ratio of medians",
             "<= 1.2", at_most(1.2))
    r.support("activation_restart_ms", restart, r.spread("restart_daemon_ms"))
    r.support("named_start_ms", named, r.spread("restart_compare_ms"))
    recovery, serve = r.med("named_recovery_ms"), r.med("named_serve_ms")
    r.figure("named_recovery_vs_start_ratio", ratio(recovery, serve), "ratio of medians",
             "<= 1.3", at_most(1.3))
    r.support("named_recovery_ms", recovery, r.spread("named_recovery_ms"))
    r.support("named_serve_ms", serve, r.spread("named_serve_ms"))

    # Slow names outstanding (bench/slow_lookups.sh).
    fast = r.samples.get("lookup_fast_while_slow_ms")
    if not fast:
        r.missing.append("lookup_fast_while_slow_ms")
    r.figure("lookup_fast_while_slow_p99_ms", quantile(fast, 0.99) if fast else None,
             r.spread("lookup_fast_while_slow_ms"), "<= 2", at_most(2))
    r.support("lookup_fast_alone_ms", r.med("lookup_fast_alone_ms"),
              r.spread("lookup_fast_alone_ms"))
    r.figure("commit_while_slow_ratio",
             ratio(r.med("commit_while_slow_ms"), r.med("commit_alone_ms")), "ratio of medians",
             "<= 1.5", at_most(1.5))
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
    r.figure("startup_to_ready_ms", r.med("startup_to_ready_ms"), r.spread("startup_to_ready_ms"),
             "<= 5 (median)", at_most(5))

    # Memory.
    rss, base = r.med("idle_rss_kb"), r.med("baseline_rss_kb")
    r.figure("idle_rss_kb", rss, r.spread("idle_rss_kb"))
    r.support("baseline_rss_kb", base, r.spread("baseline_rss_kb"))
    r.figure("idle_rss_vs_baseline_ratio", ratio(rss, base), "ratio of medians", "<= 1.2",
             at_most(1.2))
    r.figure("idle_private_dirty_kb", r.med("idle_private_dirty_kb"),
             r.spread("idle_private_dirty_kb"), "<= 400", at_most(400))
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
    r.figure("idle_wakeups_per_hour", r.value("idle_wakeups_per_hour"),
             "over %s s" % fmt(r.value("idle_window_s")), "0", at_most(0))
    r.support("idle_cpu_stat_ms_per_hour", r.value("idle_cpu_stat_ms_per_hour"),
              "utime+stime, 10 ms ticks")
    r.support("baseline_cpu_ms_per_hour", r.med("baseline_cpu_ms_per_hour"),
              r.spread("baseline_cpu_ms_per_hour"))

    # The machine.
    r.support("load_average_1m_start", r.value("load_average_1m_start"))
    r.support("load_average_1m_end", r.value("load_average_1m_end"))
    r.support("cpus", r.value("cpus"))

    widths = [max(len(row[i]) for row in r.rows + [("figure", "value", "spread", "goal", "")])
              for i in range(5)]
    header = ("figure", "value", "spread", "goal", "")
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip())
    print("  ".join("-" * w for w in widths))
    for row in r.rows:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())

    micro = load_micro(out_dir)
    if micro:
        print()
        print("in-process (median of 3 repetitions)          wall          cpu")
        for name, real_ns, cpu_ns in micro:
            print("  %-40s %10.2f us %10.2f us" % (name, real_ns / 1000, cpu_ns / 1000))

    print()
    for name, v in r.lines:
        if v is not None:
            print("bench: %s=%s" % (name, ("%.6g" % v)))
    for name, real_ns, _ in micro:
        key = re.sub(r"[^a-z0-9]+", "_", name.replace("BM_", "").lower()).strip("_")
        print("bench: micro_%s_ns=%.6g" % (key, real_ns))

    if r.missing:
        print("bench: missing measurements: " + ", ".join(sorted(set(r.missing))),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
