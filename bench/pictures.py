"""The pictures of a benchmark run (bench/report.py draws them): one SVG per
group in OUT_DIR and index.html, which shows them under the table.

  lookups.svg     the latency of single lookups on each road, as
                  distributions (CDF, log time axis): the daemon, direct
                  getaddrinfo, systemd-resolved; a cached name and a name
                  from /etc/hosts
  activation.svg  activations on a search-list change against openresolv
  named.svg       activations that restart named, and named's recovery,
                  against named started alone
  memory.svg      idle memory of each start against the baseline program's
"""

import html
import os

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402

matplotlib.rcParams["svg.hashsalt"] = "vaskel-bench"  # the same run draws the same file
matplotlib.rcParams["font.size"] = 9
matplotlib.rcParams["svg.fonttype"] = "none"  # text as text: smaller files


def read_latencies(out_dir, road):
    path = os.path.join(out_dir, "latency_%s_us.txt" % road)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [float(line) for line in f if line.strip()]


def cdf(ax, values, label, **style):
    if not values:
        return
    s = sorted(values)
    n = len(s)
    # At most 1000 points: the curve looks the same, the file stays small.
    step = max(1, n // 1000)
    xs = s[::step] + [s[-1]]
    ys = [i / n for i in range(0, n, step)] + [1.0]
    ax.step(xs, ys, where="post", label="%s (n=%d)" % (label, n), **style)


def finish(ax, xlabel, log=True):
    if log:
        ax.set_xscale("log")
    ax.set_xlabel(xlabel)
    ax.set_ylabel("share of lookups at or below")
    ax.set_ylim(0, 1.01)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="lower right")


def save(fig, out_dir, name):
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, name), format="svg", metadata={"Date": None})
    plt.close(fig)
    return name


def lookups(out_dir):
    fig, (cached, hosts) = plt.subplots(1, 2, figsize=(10, 4))
    cdf(cached, read_latencies(out_dir, "vaskel"), "vaskel (bus, daemon, named's cache)")
    cdf(cached, read_latencies(out_dir, "direct"), "direct getaddrinfo (named's cache)")
    cdf(cached, read_latencies(out_dir, "resolved"), "systemd-resolved (varlink, its cache)")
    cached.set_title("a cached name, one lookup at a time")
    finish(cached, "latency (µs, log)")
    cdf(hosts, read_latencies(out_dir, "vaskel_hosts"), "vaskel (bus, daemon, /etc/hosts)")
    cdf(hosts, read_latencies(out_dir, "resolved_hosts"), "systemd-resolved (varlink)")
    hosts.set_title("a name from /etc/hosts, one lookup at a time")
    finish(hosts, "latency (µs, log)")
    return save(fig, out_dir, "lookups.svg")


def activation(out_dir, samples):
    fig, (times, ratios) = plt.subplots(1, 2, figsize=(10, 4))
    cdf(times, samples.get("activation_daemon_ms", []), "vaskel: commit until acknowledged")
    cdf(times, samples.get("activation_compare_ms", []), "openresolv: resolvconf -a")
    times.set_title("search-list change, no named restart")
    finish(times, "time (ms, log)")
    rounds(ratios, samples.get("activation_ratio", []), "vaskel / openresolv per round", 0.3)
    return save(fig, out_dir, "activation.svg")


def rounds(ax, values, title, goal):
    ax.plot(range(1, len(values) + 1), values, "o-", label="ratio of the round's medians")
    ax.axhline(goal, color="grey", linestyle="--", label="goal %g" % goal)
    ax.set_title(title)
    ax.set_xlabel("round")
    ax.set_ylabel("ratio")
    ax.set_ylim(bottom=0)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="lower right")


def named(out_dir, samples):
    fig, (restart, recovery) = plt.subplots(1, 2, figsize=(10, 4))
    cdf(restart, samples.get("restart_daemon_ms", []), "vaskel: activation restarting named")
    cdf(restart, samples.get("restart_compare_ms", []), "named -c alone, until it returns")
    restart.set_title("an activation that restarts named")
    finish(restart, "time (ms, log)")
    cdf(recovery, samples.get("named_recovery_ms", []), "named killed, until vaskel's answers")
    cdf(recovery, samples.get("named_serve_ms", []), "named alone, start until it answers")
    recovery.set_title("named's recovery")
    finish(recovery, "time (ms, log)")
    return save(fig, out_dir, "named.svg")


def memory(out_dir, samples):
    fig, ax = plt.subplots(figsize=(7, 4))
    for name, label in (("idle_rss_kb", "vaskel, resident"),
                        ("baseline_rss_kb", "baseline libevent program, resident"),
                        ("idle_private_dirty_kb", "vaskel, private dirty"),
                        ("baseline_private_dirty_kb", "baseline, private dirty")):
        values = samples.get(name, [])
        ax.plot(range(1, len(values) + 1), values, "o-", markersize=3, label=label)
    ax.set_title("idle memory after each start")
    ax.set_xlabel("start")
    ax.set_ylabel("kB")
    ax.set_ylim(bottom=0)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="center right")
    return save(fig, out_dir, "memory.svg")


def draw(out_dir, samples, table):
    names = [lookups(out_dir), activation(out_dir, samples), named(out_dir, samples),
             memory(out_dir, samples)]
    with open(os.path.join(out_dir, "index.html"), "w") as f:
        f.write("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                "<title>vaskel benchmarks</title></head><body>\n")
        f.write("<h1>vaskel benchmarks</h1>\n<pre>%s</pre>\n" % html.escape(table))
        for name in names:
            f.write("<p><img src=\"%s\" alt=\"%s\"></p>\n" % (name, name))
        f.write("</body></html>\n")
