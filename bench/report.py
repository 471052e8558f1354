#!/usr/bin/env python3
"""Turns the benchmark's raw CSV into the Markdown results: one table per
scenario with the medians of the rounds, and the targets beside them."""
import csv
import statistics
import sys
from collections import defaultdict

csv_path, d_path, e_path, quick, rounds = sys.argv[1:6]
rows = defaultdict(list)
with open(csv_path) as f:
    for row in csv.DictReader(f):
        rows[(row["scenario"], row["tool"])].append(row)


def median(scenario, tool, field):
    values = [float(r[field]) for r in rows.get((scenario, tool), []) if r[field]]
    return statistics.median(values) if values else None


def table(scenario, tools, per_file=None):
    base = median(scenario, "tessary-get", "wall_s")
    out = ["| tool | median wall s | CPU s | peak RSS MiB | MiB/s | wall / tessary-get |",
           "|---|---|---|---|---|---|"]
    for tool in tools:
        wall = median(scenario, tool, "wall_s")
        if wall is None:
            out.append(f"| {tool} | failed | | | | |")
            continue
        cpu = median(scenario, tool, "cpu_s")
        rss = median(scenario, tool, "rss_kib") / 1024
        size = float(rows[(scenario, tool)][0]["bytes"])
        rate = size / (1 << 20) / wall if wall > 0 else 0
        ratio = wall / base if base else 0
        shown = f"{wall:.2f}" if per_file is None else f"{wall:.2f} ({wall / per_file * 1000:.1f} ms/file)"
        out.append(f"| {tool} | {shown} | {cpu:.2f} | {rss:.1f} | {rate:.1f} | {ratio:.2f} |")
    return "\n".join(out)


def verdict(ok):
    return "met" if ok else "**missed**"


def ratio(scenario, tool, field="wall_s"):
    a, b = median(scenario, "tessary-get", field), median(scenario, tool, field)
    return a / b if a and b else float("nan")


mode = "quick" if quick == "1" else "full"
print(f"# Download benchmark ({mode} run, {rounds} interleaved rounds, medians)\n")
print("Loopback nginx on 127.0.0.1, 2-core machine shared with other work; wall and CPU")
print("seconds and peak RSS from GNU time.\n")

size_a = float(rows[("A", "tessary-get")][0]["bytes"]) / (1 << 20) if rows[("A", "tessary-get")] else 0
print(f"## A. {size_a:.0f} MiB file, loopback, no limit (tessary-get -c 3)\n")
print(table("A", ["tessary-get", "curl", "wget", "aria2c", "axel", "curl-null", "dd"]))
rss_a = (median("A", "tessary-get", "rss_kib") or 0) / 1024
print(f"\nTargets: wall ≤ 0.8 × curl: {ratio('A', 'curl'):.2f} {verdict(ratio('A', 'curl') <= 0.8)}; "
      f"≤ 0.7 × axel: {ratio('A', 'axel'):.2f} {verdict(ratio('A', 'axel') <= 0.7)}; "
      f"≤ 0.5 × aria2c: {ratio('A', 'aria2c'):.2f} {verdict(ratio('A', 'aria2c') <= 0.5)}; "
      f"CPU ≤ curl: {ratio('A', 'curl', 'cpu_s'):.2f} {verdict(ratio('A', 'curl', 'cpu_s') <= 1)}; "
      f"peak RSS ≤ 64 MiB: {rss_a:.1f} {verdict(rss_a <= 64)}.\n")

print("## B. 32 MiB file, nginx limit_rate 4m per connection\n")
print(table("B", ["tessary-get", "curl", "aria2c", "axel"]))
speedup = 1 / ratio("B", "curl")
axel_b = ratio("B", "axel")
print(f"\nTargets: rate ≥ 3.6 × curl: {speedup:.2f} × {verdict(speedup >= 3.6)}; "
      f"at least axel's rate: wall ratio {axel_b:.2f} {verdict(axel_b <= 1)}.\n")

files_c = float(rows[("C", "tessary-get")][0]["bytes"]) / 102400 if rows[("C", "tessary-get")] else 1
print(f"## C. {files_c:.0f} files of 100 KiB, one after another\n")
print(table("C", ["tessary-get", "curl", "wget", "aria2c", "axel"], per_file=files_c))
print(f"\nTarget: per-file time ≤ 1.2 × curl: {ratio('C', 'curl'):.2f} {verdict(ratio('C', 'curl') <= 1.2)}.\n")

print(f"## AS. The file of A over HTTPS (TLS on loopback)\n")
print(table("AS", ["tessary-get", "curl"]))
print(f"\nwall ratio to curl: {ratio('AS', 'curl'):.2f}.\n")

print(f"## CS. The files of C over HTTPS, one after another\n")
print(table("CS", ["tessary-get", "curl"], per_file=files_c))
print(f"\nper-file time ratio to curl: {ratio('CS', 'curl'):.2f}.\n")

print("## D. Resume after SIGKILL at about half (3 segments, rate-limited)\n")
print("| round | sent in run 1 | recorded at kill | in flight at kill | sent in both runs | fetched twice | bound (3000 + in flight) | file exact |")
print("|---|---|---|---|---|---|---|---|")
with open(d_path) as f:
    for line in f:
        r, first, recorded, inflight, total, twice, same = line.split()
        bound = 3000 + int(inflight)
        print(f"| {r} | {first} | {recorded} | {inflight} | {total} | {twice} | {bound} {verdict(int(twice) <= bound)} | {same} |")
print()

print("## E. --limit 2048 KiB/s on an unlimited server\n")
print("| round | mean KiB/s | off the limit |")
print("|---|---|---|")
with open(e_path) as f:
    for line in f:
        r, rate = line.split()
        off = (float(rate) - 2048) / 2048 * 100
        print(f"| {r} | {float(rate):.0f} | {off:+.1f} % {verdict(abs(off) <= 10)} |")
