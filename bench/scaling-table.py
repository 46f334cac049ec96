#!/usr/bin/env python3
"""Times whole runs on 1, 2, 4, 8 and every core and prints one line a workload: the scaling
table of bench/run-benchmarks.

Each workload's thread counts run in turn, one round after the other (after one warm-up round),
so that a change in the load of a shared machine falls on all of them alike; a figure is the
median of the rounds. The load average is printed beside each line, as a shared machine's
figures mean little without it. The targets: on every workload the most threads no slower than
8; W2 on 15 threads at most 0.025 s, W5 at most 0.15 s, W1 at most 0.035 s (the 15-core machine
of docs/performance.md).

  bench/scaling-table.py --binary build/bench/dislocorr --work DIR [--runs N]
DIR holds W1, W2, W5-many and W7, each a `list` of its files and a `run` directory to run in.
"""
import argparse
import os
import statistics
import subprocess
import time

# name, directory under --work, mesh, description; W5's directory keeps clear of the windowed
# workload that bench/window-table.py keeps under W5.
WORKLOADS = (
    ("W1", "W1", 256, "4 files x 8,192 dislocations, 256 x 256"),
    ("W2", "W2", 64, "2,000 files x 200 dislocations, 64 x 64"),
    ("W5", "W5-many", 64, "20,000 files x 200 dislocations, 64 x 64"),
    ("W7", "W7", 1024, "2,000 files x 200 dislocations, 1,024 x 1,024"),
)
TARGETS = {"W1": 0.035, "W2": 0.025, "W5": 0.15}


def wall_time(command, directory):
    start = time.perf_counter()
    subprocess.run(command, cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    counts = sorted({1, 2, 4, 8, cores})
    print(f"Scaling (s, medians of {args.runs} rounds; {cores} cores available):")
    for name, folder, mesh, what in WORKLOADS:
        directory = os.path.join(args.work, folder)
        if not os.path.exists(os.path.join(directory, "list")):
            continue
        times = {threads: [] for threads in counts}
        loads = []
        for round_index in range(args.runs + 1):
            for threads in counts:
                command = [args.binary, "--threads", str(threads), "--files-from",
                           os.path.join(directory, "list"), "1", "1", str(mesh), str(mesh)]
                seconds = wall_time(command, os.path.join(directory, "run"))
                if round_index > 0:
                    times[threads].append(seconds)
            loads.append(os.getloadavg()[0])
        medians = {threads: statistics.median(times[threads]) for threads in counts}
        most = counts[-1]
        notes = [f"{most} no slower than 8: {'yes' if medians[most] <= medians.get(8, 0) else 'no'}"]
        if name in TARGETS and most >= 15:
            notes.append(f"target <= {TARGETS[name]}: "
                         f"{'yes' if medians[most] <= TARGETS[name] else 'no'}")
        figures = "  ".join(f"{threads}: {medians[threads]:.4f}" for threads in counts)
        print(f"  {name} {what}: {figures}  ({'; '.join(notes)}; load {min(loads):.1f} to "
              f"{max(loads):.1f})")


if __name__ == "__main__":
    main()
