#!/usr/bin/env python3
"""Tables and a cost model from the world benchmarks' JSON output.

    scale_table.py RESULT.json... [--predict 1000]
    scale_table.py --remote-commands LOG


Reads the files that --benchmark_out=FILE --benchmark_out_format=json wrote
(admin_listing_bench, collect_bench, deploy_install_bench,
upgrade_precheck_bench and any other bench registered with
bench::RegisterEachSize), pairs each program case with the baseline case
registered right before it, and prints per command and worker mode a
Markdown table (times, ratio, CPU time, peak memory, descriptors, threads,
local processes, round trip, load), then a least-squares line through the
sizes (fixed cost + cost per host) of the program's time, the baseline's
time, their CPU time, peak memory, descriptors, threads and processes, with
its value at the predicted size. The CPU time of a case is that of all the
benchmark's CPUs a run (cpu_ms, shown with its share a host), and for the
program also its own with its reaped children (prog_cpu_ms).

With --remote-commands it reads a -vvv log that a bench kept (its *_LOG
variable) and prints, per host, the remote commands run over the
host's SSH master (the master's own start and stop not counted) and the
masters started (a host's are those over its control socket), then the
commands of the host with the most, each cut short.
"""
import json
import re
import sys
from collections import defaultdict


def load(paths):
    runs = []
    for path in paths:
        with open(path) as f:
            runs.extend(json.load(f).get("benchmarks", []))
    return runs


def ms(run):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run.get("time_unit", "ms")]
    return run["real_time"] * scale


def base_name(run):
    # Drop the suffixes the library adds ("/min_time:3.000", "/real_time", ...).
    return "/".join(p for p in run["name"].split("/") if ":" not in p and p != "real_time")


def pairs(runs):
    """(command, mode, hosts, program run, baseline run) in the files' order."""
    last_baseline = None
    for run in runs:
        if run.get("error_occurred"):
            print(f"skipped: {run['name']}: {run.get('error_message', '')[:200]}", file=sys.stderr)
            continue
        name = base_name(run)
        if "peak_kb" not in run:
            last_baseline = run
            continue
        parts = name.split("/")
        mode = "a worker a host" if parts[-1] == "workers_per_host" else "default workers"
        command = re.sub(r"_Hosts$", "", parts[0])
        yield command, mode, int(run["hosts"]), run, last_baseline


def cpu(run, counter="cpu_ms"):
    """A run's CPU ms a run and a host, "-" when it has none (older files)."""
    value = run.get(counter, -1) if run else -1
    if value < 0:
        return "-"
    return f"{value:.0f} ms ({value / max(run.get('hosts', 1), 1):.0f}/host)"


def rtt(value):
    return f"{value:.1f}" if value >= 1 else f"{value:.2f}"


def fit(points):
    """Least squares a + b*x through (x, y); (a, b)."""
    n = len(points)
    if n == 0:
        return 0.0, 0.0
    if n == 1:
        return points[0][1], 0.0
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    b = sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else 0.0
    return my - b * mx, b


def remote_commands(path):
    per_host = defaultdict(list)
    masters = defaultdict(int)
    with open(path, errors="replace") as f:
        lines = f.readlines()
    for i, line in enumerate(lines):
        at = line.find("Running command")
        if at < 0 or "-oControlPath=" not in line:
            continue
        # A host's master and sessions share its control socket.
        found = re.search(r"-oControlPath=(\S+)", line)
        if not found:
            continue
        host = found.group(1)
        if "-oControlMaster=yes" in line:
            masters[host] += 1
        elif " -O " not in line:
            # What runs there: the argument or standard input on the next line,
            # less the watcher that ends it with its session.
            # The last of its argument lines says the most ($2 inside $1,
            # standard input after both).
            what = line[at:].strip()
            for following in lines[i + 1 : i + 4]:
                if not re.search(r"^\d*\s+(where \$\d =|on standard input:)", following):
                    break
                what = following.strip()
            what = re.sub(r"if command -v setsid .*? & fi; ", "", what)
            per_host[host].append(re.sub(r"^\d+\s+", "", what))
    counts = sorted(len(c) for c in per_host.values())
    if not counts:
        print("no remote command over a master in", path)
        return 0
    print(f"hosts {len(per_host)}, masters {sum(masters.values())}, remote commands a host: "
          f"min {counts[0]}, median {counts[len(counts) // 2]}, max {counts[-1]}")
    first = max(per_host, key=lambda h: len(per_host[h]))
    print(f"the commands over {first}:")
    for command in per_host[first]:
        print("  ", command[:300])
    return 0


def main(argv):
    if len(argv) == 2 and argv[0] == "--remote-commands":
        return remote_commands(argv[1])
    predict = 1000
    paths = []
    it = iter(argv)
    for arg in it:
        if arg == "--predict":
            predict = int(next(it))
        else:
            paths.append(arg)
    groups = defaultdict(list)
    commands = defaultdict(list)
    for command, mode, hosts, run, baseline in pairs(load(paths)):
        groups[(command, mode)].append((hosts, run, baseline))
        commands[command].append((hosts, mode != "default workers", run, baseline))
    for command, rows in commands.items():
        print(f"\n{command}\n")
        print(
            "| hosts | workers | program | baseline | ratio | CPU | baseline CPU | program's own CPU "
            "| peak RSS | fds | threads | procs | rtt | load |"
        )
        print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for hosts, _, run, baseline in sorted(rows, key=lambda r: (r[0], r[1])):
            b = ms(baseline) if baseline else float("nan")
            print(
                f"| {hosts} | {int(run['workers'])} | {ms(run):.0f} ms | {b:.0f} ms | {ms(run) / b:.2f}x "
                f"| {cpu(run)} | {cpu(baseline)} | {cpu(run, 'prog_cpu_ms')} "
                f"| {run['peak_kb'] / 1024:.1f} MB | {run.get('peak_fds', 0):.0f} | {run.get('peak_threads', 0):.0f} "
                f"| {run.get('peak_procs', 0):.0f} | {rtt(run.get('rtt_ms', -1))} ms "
                f"| {baseline.get('load', 0) if baseline else 0:.0f}-{run.get('load', 0):.0f} |"
            )
    print(f"\nfits: fixed + per host, and the value at {predict} hosts")
    for (command, mode), rows in groups.items():
        series = {
            "program ms": [(h, ms(r)) for h, r, _ in rows],
            "baseline ms": [(h, ms(b)) for h, _, b in rows if b],
            "cpu ms": [(h, r["cpu_ms"]) for h, r, _ in rows if r.get("cpu_ms", -1) >= 0],
            "baseline cpu ms": [(h, b["cpu_ms"]) for h, _, b in rows if b and b.get("cpu_ms", -1) >= 0],
            "own cpu ms": [(h, r["prog_cpu_ms"]) for h, r, _ in rows if r.get("prog_cpu_ms", -1) >= 0],
            "peak KiB": [(h, r["peak_kb"]) for h, r, _ in rows],
            "fds": [(h, r.get("peak_fds", 0)) for h, r, _ in rows],
            "threads": [(h, r.get("peak_threads", 0)) for h, r, _ in rows],
            "procs": [(h, r.get("peak_procs", 0)) for h, r, _ in rows],
        }
        cells = []
        for label, points in series.items():
            if not points:
                continue
            a, b = fit(points)
            cells.append(f"{label} {a:.0f} + {b:.2f}/host = {a + b * predict:.0f}")
        sizes = ",".join(str(h) for h, _, _ in rows)
        print(f"  {command}, {mode} ({sizes}): " + "; ".join(cells))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
