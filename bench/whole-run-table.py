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


def run_once(command, directory, extra_env=None):
    env = dict(os.environ, **extra_env) if extra_env else None
    start = time.perf_counter()
    process = subprocess.Popen(command, cwd=directory, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"whole-run-table: {' '.join(command)} failed with status {status}")
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss_kib": usage.ru_maxrss}


def time_commands(commands, runs):
    """commands: name -> (argv, directory[, environment]). Returns name -> list of runs."""
    times = {name: [] for name in commands}
    for round_index in range(runs + 1):
        for name, command in commands.items():
            result = run_once(*command)
            if round_index > 0:
                times[name].append(result)
    return times


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def cpu_flags():
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def kernel_rows(benchmarks, add):
    """The kernels' ns per pair; at n = 4096 each SIMD kernel's floor (the slower of its
    arithmetic alone and its increments alone) and its ratio to it. Targets at n = 4096: AVX2 at
    most 1.0 and AVX-512 at most 0.55 on 256 x 256, and within 15 % of that on 64 x 64 and
    1,024 x 1,024."""
    figures = {}
    for b in benchmarks:
        if b.get("aggregate_name") != "median":
            continue
        # run names are isa/kind/n:N/mesh:M
        isa, kind, n, mesh = (part.split(":")[-1] for part in b["run_name"].split("/"))
        figures[(isa, kind, n, mesh)] = b["ns_per_pair"]
    limits = {"avx2": 1.0, "avx512": 0.55}
    for (isa, kind, n, mesh), value in sorted(figures.items(), key=lambda item: (
            item[0][0], item[0][1], int(item[0][2]), int(item[0][3]))):
        if kind != "sorted":
            continue
        target = met = note = ""
        arithmetic = figures.get((isa, "arithmetic", n, mesh))
        increments = figures.get((isa, "increments", n, mesh))
        if arithmetic is not None and increments is not None:
            floor = max(arithmetic, increments)
            note = (f"floor {floor:.2f} (arithmetic {arithmetic:.2f}, increments "
                    f"{increments:.2f}): x{value / floor:.2f} of it")
        if isa in limits and n == "4096" and mesh in ("64", "256", "1024"):
            base = figures.get((isa, "sorted", n, "256"))
            wanted = limits[isa] if mesh == "256" else 1.15 * min(base or limits[isa],
                                                                 limits[isa])
            target, met = f"<= {wanted:.2f}", "yes" if value <= wanted else "no"
        add(f"kernel {isa}, n = {n}, mesh {mesh} x {mesh} (ns per pair)", f"{value:.2f}",
            target=target, met=met, note=note)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fast", required=True)
    parser.add_argument("--plain", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--kernel-json", default="")
    parser.add_argument("--scan-json", default="")
    parser.add_argument("--times", required=True)
    args = parser.parse_args()

    cores = os.cpu_count()
    half = max(cores // 2, 2)
    stats = ["--errors", "--profiles"]
    rows = []  # figure, value, speed-up, target, met, note

    def add(figure, value, speedup="", target="", met="", note=""):
        rows.append((figure, value, speedup, target, met, note))

    flags = cpu_flags()
    if args.kernel_json:
        kernel_rows(json.load(open(args.kernel_json))["benchmarks"], add)
    if args.scan_json:
        for b in json.load(open(args.scan_json))["benchmarks"]:
            if b.get("aggregate_name") != "median":
                continue
            text = b["run_name"].split("/")[-1]
            target = met = ""
            if text == "generator":
                target, met = "<= 15", "yes" if b["ns_per_number"] <= 15 else "no"
            add(f"number scan, {text} text (ns per number)", f"{b['ns_per_number']:.1f}",
                target=target, met=met)

    targets = {"W1": {1: 5, cores: 55}, "W2": {1: 4, cores: 30}}
    everything = {}
    for workload, mesh in (("W1", 256), ("W2", 64), ("W7", 1024)):
        directory = os.path.join(args.work, workload)
        run_dir = os.path.join(directory, "run")

        def argv(binary, threads, extra=(), list_dir=directory):
            return [binary, *extra, "--threads", str(threads), "--files-from",
                    os.path.join(list_dir, "list"), "1", "1", str(mesh), str(mesh)]

        commands = {"plain scalar loop, 1 thread": (argv(args.plain, 1), run_dir)}
        for threads in (1, half, cores):
            label = "1 thread" if threads == 1 else f"{threads} threads"
            commands[f"SIMD, {label}"] = (argv(args.fast, threads), run_dir)
        # On an AVX-512 machine the AVX2 kernel's whole runs too, forced through the environment.
        if "avx512f" in flags:
            for threads in (1, cores):
                label = "1 thread" if threads == 1 else f"{threads} threads"
                commands[f"SIMD, {label}, AVX2 forced"] = (argv(args.fast, threads), run_dir,
                                                           {"DISLOCORR_FORCE_KERNEL": "avx2"})
        for threads in (1, cores):
            if workload == "W7":
                break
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
            if (name.startswith("SIMD") and name == base_name
                    and threads in targets.get(workload, {})):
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
    sets = [name for name in ("sse4_2", "avx", "avx2", "fma", "avx512f", "avx512dq", "avx512bw",
                              "avx512vl") if name in flags]
    kernel = os.environ.get("DISLOCORR_FORCE_KERNEL") or (
        "avx512" if "avx512f" in flags else "avx2" if {"avx2", "fma"} <= flags else "scalar")
    print(f"machine: {model}, {cores} cores available of {os.cpu_count()}; instruction sets "
          f"{' '.join(sets) or 'baseline x86-64'}; whole runs take the {kernel} kernel")
    print(f"load average before the end {load[0]:.1f}; medians of {args.runs} rounds; speed-ups "
          f"over the plain scalar loop")
    header = ("figure", "value", "speed-up", "target", "met", "")
    widths = [max(len(row[k]) for row in rows + [header]) for k in range(6)]
    for row in [header] + rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())


if __name__ == "__main__":
    main()
