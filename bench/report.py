#!/usr/bin/env python3
"""Turns run.sh's raw CSV into bench/RESULTS.md: medians, ratios and the goals."""
import csv
import statistics
import sys
from collections import OrderedDict, defaultdict

raw_path, machine = sys.argv[1], sys.argv[2]
resume_path = sys.argv[3] if len(sys.argv) > 3 else None
seconds = defaultdict(list)
peak = defaultdict(list)
cpu = defaultdict(list)
cases = OrderedDict()
for row in csv.DictReader(open(raw_path)):
    key = (row["case"], row["tool"])
    tools = cases.setdefault(row["case"], [])
    if row["tool"] not in tools:
        tools.append(row["tool"])
    seconds[key].append(float(row["seconds"]))
    peak[key].append(int(row["peak_kib"]))
    cpu[key].append(float(row.get("cpu_seconds") or row["seconds"]))


def med(key):
    return statistics.median(seconds[key])


def cpu_med(key):
    return statistics.median(cpu[key])


def mem(key):
    return statistics.median(peak[key]) / 1024


out = []
out.append("# Download and digest benchmark\n")
out.append("Written by `bench/run.sh`; raw figures in `bench/RESULTS.csv`. Wall time is the median "
           "of the runs, in seconds; peak memory is the median maximum resident set size "
           "(GNU time), in MiB. A ratio below 1 means kestrel was faster.\n")
out.append("## Machine\n")
out.append(machine + "\n")
out.append("This machine is shared: other engineers were building and testing on it throughout "
           "(the load averages above), so absolute figures carry noise; the tools were "
           "interleaved run by run so that the noise falls on all of them alike.\n")

out.append("## Commands\n")
out.append("""Run with `bash bench/run.sh` (options: `--runs N`, `--sizes "9 40 200"`, `--no-1g`, \
`--cpus 0,1` for the tools pinned to two cores, `--only GROUPS` for a subset). Each \
run is timed by `/usr/bin/time -f '%M %U %S'` (peak memory, user and system CPU seconds), wall time \
by the shell's clock; the tools take turns run by run.

- kestrel: `build/release/tools/kestrel-feed/kestrel-feed get --quiet URL DIR` (the installer's \
download engine)
- aria2c: `aria2c -x4 -s4 -q --allow-overwrite=true --auto-file-renaming=false -d DIR -o out.bin URL`
- curl: `curl -sS -o DIR/out.bin URL`; wget: `wget -q -O DIR/out.bin URL`
- over HTTPS, each of them runs inside `unshare -m`, where a bundle holding a throwaway CA is \
bind-mounted over `/etc/ssl/certs/ca-certificates.crt`
- nginx 2 workers (few), `sendfile on`; the cases "from N server workers" come from a second \
nginx with N (many), which can serve the parts' connections on several cores at once; throttled \
cases go through `bench/lib/relay.py --rate 25Mi` \
in front of it: `--per-connection` (a token bucket for each TCP connection) or `--shared` (one \
bucket for the whole link)
- resume: kestrel-feed get against nginx with `limit_rate 5m`, `kill -9` once its control file \
shows half the file written, then the same command again; bytes served are the sum of nginx's \
`$bytes_sent` for the file over both runs
- digests: `bench/digest_main.cpp` (the installer's checksum code) against \
`openssl dgst -md5` / `-sha512`
""")

out.append("## Downloads (nginx on 127.0.0.1)\n")
out.append("| case | kestrel-feed get | aria2c -x4 -s4 | curl | wget | kestrel/aria2c | "
           "kestrel/curl | kestrel/wget | peak MiB (kestrel / aria2c / curl / wget) | "
           "CPU s (kestrel / aria2c / curl / wget) |")
out.append("|---|---|---|---|---|---|---|---|---|---|")
for case, tools in cases.items():
    if case.startswith(("MD5", "SHA")) or case.endswith(" (connections)"):
        continue
    k = med((case, "kestrel"))
    cells = [case, f"{k:.2f}"]
    for peer in ("aria2c", "curl", "wget"):
        cells.append(f"{med((case, peer)):.2f}" if (case, peer) in seconds else "-")
    for peer in ("aria2c", "curl", "wget"):
        cells.append(f"{k / med((case, peer)):.2f}" if (case, peer) in seconds else "-")
    cells.append(" / ".join(f"{mem((case, t)):.1f}" if (case, t) in peak else "-"
                            for t in ("kestrel", "aria2c", "curl", "wget")))
    cells.append(" / ".join(f"{cpu_med((case, t)):.2f}" if (case, t) in cpu else "-"
                            for t in ("kestrel", "aria2c", "curl", "wget")))
    out.append("| " + " | ".join(cells) + " |")
out.append("")

# What the part plan's rule (src/download/part_plan.h) looks like in these figures: parts against
# one connection (curl) where each connection is capped and where the whole link is.
per_conn = "at 25 MiB/s per connection"
link = "at 25 MiB/s for the whole link"
plan = []
for size in sorted(int(c.split()[0]) for c in cases if c.endswith(link)):
    row = []
    for label in (per_conn, link):
        c = f"{size} MiB {label}"
        if (c, "kestrel") in seconds and (c, "curl") in seconds:
            row.append(f"{label} {med((c, 'kestrel')) / med((c, 'curl')):.2f} x")
    u = f"{size} MiB unlimited"
    if (u, "kestrel") in seconds and (u, "curl") in seconds:
        row.append(f"unlimited {med((u, 'kestrel')) - med((u, 'curl')):+.2f} s")
    plan.append(f"{size} MiB: " + ", ".join(row))
if plan:
    out.append("The part plan against one connection (kestrel's time over curl's; files over 8 MiB "
               "come in parts): " + "; ".join(plan) + ". Where each connection is capped the "
               "parts divide the time; where the whole link is, they should cost nothing, and "
               "what a small file loses there is about what it loses unlimited (start-up and the "
               "size probe, the signed difference above), not the parts.\n")

connection_cases = [case for case in cases if case.endswith(" (connections)")]
if connection_cases:
    out.append("## Connections where they help (150 MiB behind the relay)\n")
    out.append("kestrel: `kestrel-feed get` as it is (four parts, up to eight where every "
               "connection to the host is capped); kestrel, 4 parts: the same with "
               "`--connections 4`.\n")
    out.append("| case | kestrel | kestrel, 4 parts | aria2c -x4 -s4 -k1M | aria2c -x8 -s8 -k1M | "
               "kestrel / 4 parts | kestrel / aria2c -x4 | kestrel / aria2c -x8 | "
               "peak MiB (kestrel) |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    for case in connection_cases:
        k, k4 = med((case, "kestrel")), med((case, "kestrel-4"))
        a4, a8 = med((case, "aria2c-x4")), med((case, "aria2c-x8"))
        out.append(f"| {case.removesuffix(', connections')} | {k:.2f} | {k4:.2f} | {a4:.2f} | "
                   f"{a8:.2f} | {k / k4:.3f} | {k / a4:.2f} | {k / a8:.2f} | "
                   f"{mem((case, 'kestrel')):.1f} |")
    out.append("")

digests = [case for case in cases if case.startswith(("MD5", "SHA"))]
if digests:
    out.append("## Digests (file in the page cache)\n")
    out.append("CPU time (user + system) is the fairer measure on a shared machine: wall time also "
               "counts the time other processes held the cores.\n")
    out.append("| case | kestrel wall | openssl dgst wall | ratio (wall) | kestrel CPU | "
               "openssl CPU | ratio (CPU) |")
    out.append("|---|---|---|---|---|---|---|")
    for case in digests:
        k, o = med((case, "kestrel")), med((case, "openssl"))
        kc, oc = cpu_med((case, "kestrel")), cpu_med((case, "openssl"))
        out.append(f"| {case} | {k:.2f} | {o:.2f} | {k / o:.3f} | {kc:.2f} | {oc:.2f} | "
                   f"{kc / oc:.3f} |")
    out.append("")

out.append("## Goals\n")


def find(label, size):
    case = f"{size} MiB {label}"
    return case if case in cases else None


lines = []
# The largest of --sizes: the 1 GiB case (--no-1g) stands for memory only.
largest = max((int(c.split()[0]) for c in cases if c.split()[1:2] == ["MiB"] and
               not c.startswith(("MD5", "SHA", "1024 ")) and
               not c.endswith(" (connections)")), default=0)
c = find(per_conn, 200)
if c:
    k, a = med((c, "kestrel")), med((c, "aria2c"))
    lines.append(f"- 200 MiB {per_conn}, at most 0.95 x aria2c -x4 -s4: {k:.2f} s vs {a:.2f} s "
                 f"(ratio {k / a:.2f}): {'met' if k <= 0.95 * a else 'NOT met'}")
    # The part plan splits 200 MiB into four parts, each throttled to 25 MiB/s on its own.
    limit = 200 / (4 * 25)
    lines.append(f"- 200 MiB {per_conn}, within 5 % of the part plan's limit "
                 f"(4 parts x 25 MiB/s: {limit:.2f} s): {k:.2f} s (ratio {k / limit:.2f}): "
                 f"{'met' if k <= 1.05 * limit else 'NOT met'}")
c = f"150 MiB {per_conn} (connections)"
if c in cases:
    k, a4, a8 = med((c, "kestrel")), med((c, "aria2c-x4")), med((c, "aria2c-x8"))
    lines.append(f"- 150 MiB {per_conn}, at most 0.55 x aria2c -x4: {k:.2f} s vs {a4:.2f} s "
                 f"(ratio {k / a4:.2f}): {'met' if k <= 0.55 * a4 else 'NOT met'}")
    lines.append(f"- 150 MiB {per_conn}, at most 1.05 x aria2c -x8: {k:.2f} s vs {a8:.2f} s "
                 f"(ratio {k / a8:.2f}): {'met' if k <= 1.05 * a8 else 'NOT met'}")
c = f"150 MiB {link} (connections)"
if c in cases:
    k, k4 = med((c, "kestrel")), med((c, "kestrel-4"))
    lines.append(f"- 150 MiB {link}, at most 1.02 x the four-part time: {k:.2f} s vs {k4:.2f} s "
                 f"(ratio {k / k4:.3f}): {'met' if k <= 1.02 * k4 else 'NOT met'}")
for size in sorted(int(c.split()[0]) for c in cases if c.endswith(link)):
    # Parts gain nothing when the link has one cap; they must not cost anything either.
    c = find(link, size)
    k, u = med((c, "kestrel")), med((c, "curl"))
    lines.append(f"- {size} MiB {link}, within 5 % of one connection (curl): {k:.2f} s vs "
                 f"{u:.2f} s (ratio {k / u:.2f}): {'met' if k <= 1.05 * u else 'NOT met'}")
for size in sorted(int(c.split()[0]) for c in cases if c.endswith("unlimited")):
    if size == 1024:
        continue
    c = find("unlimited", size)
    k, u = med((c, "kestrel")), med((c, "curl"))
    lines.append(f"- unlimited {size} MiB within 10 % of curl: {k:.2f} s vs {u:.2f} s "
                 f"(ratio {k / u:.2f}): {'met' if k <= 1.10 * u else 'NOT met'}")
for case in cases:
    if case.endswith("unlimited over HTTPS"):
        k, u = med((case, "kestrel")), med((case, "curl"))
        kc, uc = cpu_med((case, "kestrel")), cpu_med((case, "curl"))
        lines.append(f"- {case}, wall time within 10 % of curl: {k:.2f} s vs {u:.2f} s (ratio "
                     f"{k / u:.2f}): {'met' if k <= 1.10 * u else 'NOT met'}")
        lines.append(f"- {case}, CPU time within 30 % of curl: {kc:.2f} s vs {uc:.2f} s (ratio "
                     f"{kc / uc:.2f}): {'met' if kc <= 1.30 * uc else 'NOT met'}")
# On any number of cores: no more CPU than one connection's tool (curl), and a wall time that
# gains from the parts where the server has workers to serve them at once.
for case in cases:
    if not ("unlimited" in case and case.startswith(f"{largest} MiB")) or "curl" not in cases[case]:
        continue
    many = "server workers" in case
    k, u = med((case, "kestrel")), med((case, "curl"))
    kc, uc = cpu_med((case, "kestrel")), cpu_med((case, "curl"))
    bound = 0.80 if many else 1.0
    lines.append(f"- {case}, CPU (user + system) at most 1.0 x curl's: {kc:.2f} s vs {uc:.2f} s "
                 f"(ratio {kc / uc:.2f}): {'met' if kc <= uc else 'NOT met'}")
    lines.append(f"- {case}, wall time at most {bound:.2f} x curl's ({'many' if many else 'few'} "
                 f"server workers): {k:.2f} s vs {u:.2f} s (ratio {k / u:.2f}): "
                 f"{'met' if k <= bound * u else 'NOT met'}")
for case in (f"{largest} MiB unlimited over HTTPS", "702 bytes over HTTPS"):
    if (case, "kestrel") in peak:
        m, c = mem((case, "kestrel")), mem((case, "curl")) if (case, "curl") in peak else None
        lines.append(f"- peak memory of {case} at most 16 MiB: {m:.1f} MiB"
                     f"{f' (curl {c:.1f})' if c else ''}: {'met' if m <= 16 else 'NOT met'}")
c = find("unlimited", 1024)
if c:
    m = mem((c, "kestrel"))
    lines.append(f"- peak memory of a 1 GiB download at most 16 MiB: {m:.1f} MiB: "
                 f"{'met' if m <= 16 else 'NOT met'}")
else:
    lines.append("- peak memory of a 1 GiB download at most 16 MiB: not measured in this run "
                 "(`--no-1g`)")
if resume_path:
    rows = list(csv.DictReader(open(resume_path)))
    if rows:
        ratios = [int(r["bytes_served"]) / int(r["file_bytes"]) for r in rows]
        ratio = statistics.median(ratios)
        lines.append(f"- a download killed half-way and started again transfers at most 1.05 x "
                     f"the file in total: median {ratio:.3f} x over {len(rows)} runs "
                     f"({', '.join(r['case'].split(',')[0] for r in rows)}): "
                     f"{'met' if ratio <= 1.05 else 'NOT met'}")
for case in cases:
    if case.startswith(("MD5", "SHA")):
        k, o = cpu_med((case, "kestrel")), cpu_med((case, "openssl"))
        w = med((case, "kestrel")) / med((case, "openssl"))
        lines.append(f"- {case} within 5 % of openssl: CPU-time ratio {k / o:.3f} "
                     f"(wall-time ratio {w:.3f}): {'met' if k <= 1.05 * o else 'NOT met'}")
out.extend(lines)
out.append("")
print("\n".join(out))
