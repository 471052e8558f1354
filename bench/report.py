#!/usr/bin/env python3
"""Turns the benchmark's raw CSV into the Markdown results: one table per
scenario with the medians of the rounds, and the targets beside them."""
import csv
import statistics
import sys
from collections import defaultdict

csv_path, d_path, e_path, w_path, i_path, wan_path, quick, rounds, t_path = sys.argv[1:10]
rows = defaultdict(list)
with open(csv_path) as f:
    for row in csv.DictReader(f):
        rows[(row["scenario"], row["tool"])].append(row)


def median(scenario, tool, field):
    values = [float(r[field]) for r in rows.get((scenario, tool), []) if r[field]]
    return statistics.median(values) if values else None


def problems(scenario, tool):
    """The rounds that gave no time, with what went wrong ("killed after 90 s")."""
    return ", ".join(f"round {r['round']} {r['status']}" for r in rows.get((scenario, tool), [])
                     if r["status"] != "ok")


def table(scenario, tools, per_file=None):
    base = median(scenario, "tessary-get", "wall_s")
    out = ["| tool | median wall s | CPU s | peak RSS MiB | MiB/s | wall / tessary-get | rounds without a time |",
           "|---|---|---|---|---|---|---|"]
    for tool in tools:
        wall = median(scenario, tool, "wall_s")
        if wall is None:
            out.append(f"| {tool} | - | | | | | {problems(scenario, tool)} |")
            continue
        cpu = median(scenario, tool, "cpu_s")
        rss = median(scenario, tool, "rss_kib") / 1024
        size = float(rows[(scenario, tool)][0]["bytes"])
        rate = size / (1 << 20) / wall if wall > 0 else 0
        ratio = wall / base if base else 0
        shown = f"{wall:.2f}" if per_file is None else f"{wall:.2f} ({wall / per_file * 1000:.1f} ms/file)"
        out.append(f"| {tool} | {shown} | {cpu:.2f} | {rss:.1f} | {rate:.1f} | {ratio:.2f} | {problems(scenario, tool)} |")
    return "\n".join(out)


def verdict(ok):
    return "met" if ok else "**missed**"


def target(name, value, goal, ok):
    """One line of the targets list: the ratio next to its target."""
    return f"- {name}: {value} (target {goal}) {verdict(ok)}"


def ratio(scenario, tool, field="wall_s"):
    a, b = median(scenario, "tessary-get", field), median(scenario, tool, field)
    return a / b if a and b else float("nan")


mode = {"0": "full", "1": "quick", "2": "tiny (checks the script only)"}[quick]
print(f"# Download benchmark ({mode} run, {rounds} interleaved rounds, medians)\n")
print("Loopback nginx on 127.0.0.1, 2-core machine; wall and CPU seconds and peak RSS")
print("from GNU time.\n")

size_a = float(rows[("A", "tessary-get")][0]["bytes"]) / (1 << 20) if rows[("A", "tessary-get")] else 0
print(f"## A. {size_a:.0f} MiB file, loopback, no limit (tessary-get -c 3)\n")
print(table("A", ["tessary-get", "tessary-get-sync", "curl", "curl-fdatasync", "wget", "aria2c",
                  "axel", "curl-null", "dd"]))
print()
print("curl-fdatasync is curl followed by `sync -d` of its file: tessary-get flushes the")
print("file to disk before it names it, which curl leaves to the system.\n")
for tool, label in (("tessary-get", "io_uring"), ("tessary-get-sync", "TESSARY_IO=sync")):
    wall = median("A", tool, "wall_s")
    cpu = median("A", tool, "cpu_s")
    rss = (median("A", tool, "rss_kib") or 0) / 1024
    curl_wall, curl_cpu = median("A", "curl", "wall_s"), median("A", "curl", "cpu_s")
    wall_ratio = wall / curl_wall if wall and curl_wall else float("nan")
    cpu_ratio = cpu / curl_cpu if cpu and curl_cpu else float("nan")
    print(target(f"A {label}: wall / curl", f"{wall_ratio:.2f}", "≤ 0.70", wall_ratio <= 0.7))
    print(target(f"A {label}: CPU / curl", f"{cpu_ratio:.2f}", "≤ 1.00", cpu_ratio <= 1.0))
    print(target(f"A {label}: peak RSS MiB", f"{rss:.1f}", "≤ 64", 0 < rss <= 64))
    durable = median("A", "curl-fdatasync", "wall_s")
    if wall and durable:
        print(f"- A {label}: wall / (curl + fdatasync): {wall / durable:.2f} (no target)")
print()

print("## B. 32 MiB file, nginx limit_rate 4m per connection (-c 4)\n")
print(table("B", ["tessary-get", "curl", "aria2c", "axel"]))
speedup = 1 / ratio("B", "curl")
axel_b = 1 / ratio("B", "axel")
print()
print(target("B rate / curl's", f"{speedup:.2f}", "≥ 3.6", speedup >= 3.6))
print(target("B rate / axel's", f"{axel_b:.2f}", "≥ 1.0", axel_b >= 1.0))
print()

files_c = float(rows[("C", "tessary-get")][0]["bytes"]) / 102400 if rows[("C", "tessary-get")] else 1
print(f"## C. {files_c:.0f} files of 100 KiB, one process per file\n")
print(table("C", ["tessary-get", "curl", "wget", "aria2c", "axel"], per_file=files_c))
print()
print(target("C per-file wall / curl", f"{ratio('C', 'curl'):.2f}", "≤ 1.2", ratio("C", "curl") <= 1.2))
print()

print(f"## AS. The file of A over HTTPS (TLS on loopback)\n")
print(table("AS", ["tessary-get", "curl"]))
print(f"\nwall ratio to curl: {ratio('AS', 'curl'):.2f}.\n")

print(f"## CS. The files of C over HTTPS, one after another\n")
print(table("CS", ["tessary-get", "curl"], per_file=files_c))
print(f"\nper-file time ratio to curl: {ratio('CS', 'curl'):.2f}.\n")

files_fl = float(rows[("FL", "tessary-get")][0]["bytes"]) / 32768 if rows[("FL", "tessary-get")] else 1
for scenario, scheme in (("FL", "HTTP"), ("FLS", "HTTPS")):
    print(f"## {scenario}. {files_fl:.0f} files of 32 KiB, 8 at once, loopback {scheme}\n")
    print("tessary-get -j 8 -i LIST, curl --parallel --parallel-max 8, aria2c -j 8 (when installed).\n")
    print(table(scenario, [t for t in ("tessary-get", "curl", "aria2c") if rows[(scenario, t)]],
                per_file=files_fl))
    print()
    value = ratio(scenario, "curl")
    print(target(f"{scenario} wall / curl --parallel", f"{value:.2f}", "≤ 2.0", value <= 2.0))
    print()

print("## T. Threads started by one run of the FL files (-j 8, 3 connections each)\n")
with open(t_path) as f:
    t_runs = [line.split() for line in f if line.strip()]
if t_runs:
    starts = statistics.median(int(x[1]) for x in t_runs)
    files, jobs, connections = (int(v) for v in t_runs[0][2:5])
    # "A few" beyond the pool: the main thread's helpers (signals, deadlines, merges).
    most = jobs * connections + 8
    print(f"- clone/clone3 calls (strace -f -c), median of {len(t_runs)}: {starts:.0f} for {files} files"
          f" ({starts / files:.1f} per file)")
    print(target("T thread starts", f"{starts:.0f}", f"≤ {most} (-j x connections + a few)", starts <= most))
print()

size_r = float(rows[("R", "tessary-get")][0]["bytes"]) / (1 << 20) if rows[("R", "tessary-get")] else 0
print(f"## R. Peak RSS of a {size_r:.0f} MiB download at loopback speed (-c 3)\n")
print(table("R", [t for t in ("tessary-get", "curl", "aria2c") if rows[("R", t)]]))
rss_r = (median("R", "tessary-get", "rss_kib") or 0) / 1024
print()
print(target("R tessary-get peak RSS MiB", f"{rss_r:.1f}", "≤ 40", 0 < rss_r <= 40))
print()

print("## D. Resume after SIGKILL at about half (3 segments, rate-limited)\n")
print("| round | sent in run 1 | recorded at kill | in flight at kill | sent in both runs | fetched twice | bound (3000 + in flight) | file exact |")
print("|---|---|---|---|---|---|---|---|")
with open(d_path) as f:
    for line in f:
        r, first, recorded, inflight, total, twice, same = line.split()
        bound = 3000 + int(inflight)
        print(f"| {r} | {first} | {recorded} | {inflight} | {total} | {twice} | {bound} {verdict(int(twice) <= bound)} | {same} |")
print()

print("## E. --limit on an unlimited server\n")
e_rates = defaultdict(list)
with open(e_path) as f:
    for line in f:
        r, limit, connections, rate = line.split()
        e_rates[(int(limit), int(connections))].append(float(rate))
print("| limit KiB/s | -c | rounds KiB/s | median KiB/s | off the limit |")
print("|---|---|---|---|---|")
for (limit, connections), rates in sorted(e_rates.items()):
    rate = statistics.median(rates)
    off = (rate - limit) / limit * 100
    shown = ", ".join(f"{x:.0f}" for x in rates)
    print(f"| {limit} | {connections} | {shown} | {rate:.0f} | {off:+.1f} % |")
print()
for (limit, connections), rates in sorted(e_rates.items()):
    off = (statistics.median(rates) - limit) / limit * 100
    print(target(f"E --limit {limit} -c {connections}: off the limit", f"{off:+.1f} %", "within ±10 %",
                 abs(off) <= 10))
print()

print("## W. Writer alone against dd bs=8k\n")
w_runs = defaultdict(list)
with open(w_path) as f:
    for line in f:
        r, io, writer, dd, rss = line.split()
        w_runs[io].append((float(writer or 0), float(dd), float(rss)))
print("| path | writer MiB/s | dd bs=8k MiB/s | ratio | peak RSS MiB |")
print("|---|---|---|---|---|")
w_summary = {}
for io, runs in sorted(w_runs.items()):
    writer = statistics.median(x[0] for x in runs)
    dd = statistics.median(x[1] for x in runs)
    rss = max(x[2] for x in runs)
    w_summary[io] = (writer / dd if dd else float("nan"), rss)
    print(f"| {io} | {writer:.1f} | {dd:.1f} | {w_summary[io][0]:.2f} | {rss:.1f} |")
print()
for io, (ratio_w, rss) in sorted(w_summary.items()):
    print(target(f"W {io}: writer / dd", f"{ratio_w:.2f}", "≥ 1.0", ratio_w >= 1.0))
    print(target(f"W {io}: peak RSS MiB", f"{rss:.1f}", "< 100", 0 < rss < 100))
print()

print("## I. Installer (engine with one-byte first reads), loopback file\n")
with open(i_path) as f:
    i_runs = [line.split() for line in f if line.strip()]
if i_runs:
    wall = statistics.median(float(x[1]) for x in i_runs)
    mib = float(i_runs[0][2])
    print(f"- {mib:.0f} MiB in {wall:.2f} s median wall ({mib / wall:.1f} MiB/s); no target, the figure only.")

print()
print("## Through a WAN: nginx behind bench/wan-proxy\n")
print("Every byte waits half the round trip each way, a new connection's first request one")
print("round trip more (its handshake), and each connection gets its own rate, taken in turn")
print("from the scenario's list. Peers: aria2c -x N -s N -k 1M, axel -n N, curl (one connection;")
print("--parallel --parallel-max 8 for many files), wget (one connection, one file at a time).\n")
# Per scenario: the peer tessary-get is held against (None: the fastest one) and the largest ratio.
wan_targets = {
    "WU": (None, 0.8), "WF": ("curl", 0.9), "WC": (None, 1.0), "WS": (None, 0.8), "WM": ("aria2c", 0.8),
}
with open(wan_path) as f:
    for line in f:
        scenario, title = line.rstrip("\n").split("\t")
        tools = [tool for (s, tool) in rows if s == scenario]
        print(f"## {scenario}. {title}\n")
        print(table(scenario, tools))
        print()
        peer, most = wan_targets[scenario]
        label = peer
        if peer is None:
            timed = [(median(scenario, t, "wall_s"), t) for t in tools if t != "tessary-get"]
            peer = min((x for x in timed if x[0] is not None), default=(None, None))[1]
            label = f"the fastest peer ({peer or 'none finished'})"
        value = ratio(scenario, peer)
        shown = f"{value:.2f}" if value == value else "n/a"  # NaN: a side has no time
        print(target(f"{scenario} wall / {label}", shown, f"≤ {most:.1f}", value <= most))
        print()
