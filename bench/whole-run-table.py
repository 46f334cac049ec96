#!/usr/bin/env python3
"""Times the whole-run workloads of bench/run-benchmarks and prints every figure as one table.

The commands of a workload run in turn, one round after the other (after one warm-up round), so
that a change in the load of a shared machine falls on all of them alike; a figure is the median
of the rounds. Wall time from a monotonic clock; CPU time and peak resident memory from wait4.
"""
import argparse
import json
import os
import statistics
import subprocess
import time


def run_once(command, directory):
    start = time.perf_counter()
    process = subprocess.Popen(command, cwd=directory, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"whole-run-table: {' '.join(command)} failed with status {status}")
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss_kib": usage.ru_maxrss}


def time_commands(commands, runs):
    """commands: name -> (argv, directory). Returns name -> list of runs."""
    times = {name: [] for name in commands}
    for round_index in range(runs + 1):
        for name, (argv, directory) in commands.items():
            result = run_once(argv, directory)
            if round_index > 0:
                times[name].append(result)
    return times


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fast", required=True)
    parser.add_argument("--plain", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--kernel-json", default="")
    parser.add_argument("--times", required=True)
    args = parser.parse_args()

    cores = os.cpu_count()
    half = max(cores // 2, 2)
    stats = ["--errors", "--profiles"]
    rows = []  # figure, value, speed-up, target, met, note

    def add(figure, value, speedup="", target="", met="", note=""):
        rows.append((figure, value, speedup, target, met, note))

    if args.kernel_json:
        for b in json.load(open(args.kernel_json))["benchmarks"]:
            if b.get("aggregate_name") != "median":
                continue
            # run names are isa/sorted/n:N/mesh:M
            isa, _, n, mesh = (part.split(":")[-1] for part in b["run_name"].split("/"))
            target = met = ""
            if isa == "avx2" and n == "4096" and mesh == "256":
                target, met = "<= 1.75", "yes" if b["ns_per_pair"] <= 1.75 else "no"
            add(f"kernel {isa}, n = {n}, mesh {mesh} x {mesh} (ns per pair)",
                f"{b['ns_per_pair']:.2f}", target=target, met=met)

    targets = {"W1": {1: 5, cores: 55}, "W2": {1: 4, cores: 30}}
    everything = {}
    for workload, mesh in (("W1", 256), ("W2", 64)):
        directory = os.path.join(args.work, workload)
        run_dir = os.path.join(directory, "run")

        def argv(binary, threads, extra=(), list_dir=directory):
            return [binary, *extra, "--threads", str(threads), "--files-from",
                    os.path.join(list_dir, "list"), "1", "1", str(mesh), str(mesh)]

        commands = {"plain scalar loop, 1 thread": (argv(args.plain, 1), run_dir)}
        for threads in (1, half, cores):
            label = "1 thread" if threads == 1 else f"{threads} threads"
            commands[f"SIMD, {label}"] = (argv(args.fast, threads), run_dir)
        for threads in (1, cores):
            label = "1 thread" if threads == 1 else f"{threads} threads"
            commands[f"SIMD, {label}, --errors --profiles"] = (argv(args.fast, threads, stats),
                                                                run_dir)
            if workload != "W2":
                continue
            for form in ("gzip", "zstd"):
                form_dir = os.path.join(args.work, f"W2-{form}")
                if os.path.exists(os.path.join(form_dir, "list")):
                    commands[f"SIMD, {label}, {form} files"] = (
                        argv(args.fast, threads, list_dir=form_dir), os.path.join(form_dir, "run"))
        times = time_commands(commands, args.runs)
        everything[workload] = {name: {"command": commands[name][0], "runs": runs}
                                for name, runs in times.items()}
        # The medians by name, in lower case, for bench/time-python-call's --command-line.
        with open(os.path.join(os.path.dirname(args.times), f"{workload}.json"), "w") as out:
            json.dump({"results": [{"command": name.lower(), "median": median(runs, "wall")}
                                   for name, runs in times.items()]}, out, indent=1)

        plain = median(times["plain scalar loop, 1 thread"], "wall")
        for name, runs in times.items():
            wall = median(runs, "wall")
            # CPU seconds per wall second: near the thread count, the workers are busy (kernel,
            # reading); well below it, one thread or the end of the run bounds the run.
            busy = median(runs, "cpu") / wall
            note = f"{busy:.1f} cores busy"
            target = met = ""
            threads = 1 if "1 thread" in name else int(name.split(", ")[1].split()[0])
            base_name = ", ".join(name.split(", ")[:2])
            if name.startswith("SIMD") and name == base_name and threads in targets[workload]:
                wanted = targets[workload][threads]
                target, met = f">= x{wanted}", "yes" if plain / wall >= wanted else "no"
            if name != base_name:
                cost = wall / median(times[base_name], "wall")
                note = f"x{cost:.2f} of '{base_name}'; " + note
                if name.endswith("--errors --profiles") and workload == "W2" and threads == 1:
                    target, met = "<= x1.15", "yes" if cost <= 1.15 else "no"
                if name.endswith(" files"):
                    target, met = "<= x1.50", "yes" if cost <= 1.50 else "no"
            add(f"{workload} {name} (s)", f"{wall:.4f}", f"x{plain / wall:.1f}", target, met, note)
        if workload == "W1":
            for name in (f"SIMD, {cores} threads", f"SIMD, {cores} threads, --errors --profiles"):
                mib = max(r["rss_kib"] for r in times[name]) / 1024
                target, met = ("< 64", "yes" if mib < 64 else "no") if name.endswith("threads") \
                    else ("", "")
                add(f"W1 peak resident memory, {name} (MiB)", f"{mib:.0f}", "", target, met)

    with open(args.times, "w") as out:
        json.dump(everything, out, indent=1)

    model = "unknown CPU"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = os.getloadavg()
    print(f"machine: {cores} cores available, {model}; load average before the end "
          f"{load[0]:.1f}; medians of {args.runs} rounds; speed-ups over the plain scalar loop")
    header = ("figure", "value", "speed-up", "target", "met", "")
    widths = [max(len(row[k]) for row in rows + [header]) for k in range(6)]
    for row in [header] + rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())


if __name__ == "__main__":
    main()
