#!/usr/bin/env python3
"""Times the windowed workloads of bench/run-benchmarks and prints them as one table.

  W5  one file of 10^6 dislocations (half of each sign) at uniform positions in a 1000 x 1000
      box, mesh 20,000 x 20,000, --window 5,5 (201 x 201 kept cells), on all cores; beside it
      the time of its examined pairs in the kernel alone (bench/window_benchmark)
  W6  2 files x 16,384 dislocations, L = 1, mesh 256 x 256, with and without --window 0.125
      (a quarter of the box along each axis), on all cores; the kept cells are checked byte
      for byte against the whole-mesh run

The commands of a workload run in turn, one round after the other (after one warm-up round);
every figure is the median of the rounds.
"""
import argparse
import json
import os
import statistics
import subprocess
import time

MAPS = ["pp00", "mm00", "pm00", "pp_simmet00", "mm_simmet00", "pm_simmet00"]


def run_once(command, directory):
    start = time.perf_counter()
    subprocess.run(command, cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    return time.perf_counter() - start


def median_times(commands, runs):
    times = {name: [] for name in commands}
    for round_index in range(runs + 1):
        for name, (argv, directory) in commands.items():
            elapsed = run_once(argv, directory)
            if round_index > 0:
                times[name].append(elapsed)
    return {name: statistics.median(values) for name, values in times.items()}


def make_workload(tool, directory, files, dislocations, box, seed):
    conf = os.path.join(directory, "conf")
    if not os.path.isdir(conf):
        os.makedirs(conf)
        subprocess.run([tool, "--out", conf, "--files", str(files), "--dislocations",
                        str(dislocations), "--lx", str(box), "--ly", str(box), "--seed",
                        str(seed)], check=True, stdout=subprocess.DEVNULL)
    return sorted(os.path.join(conf, name) for name in os.listdir(conf))


def cells_of(path):
    """The cells of a result file as {(ix, iy): text}, placed by its "# window" line if any."""
    first_ix = first_iy = 0
    cells = {}
    with open(path) as text:
        for line in text:
            if line.startswith("# window"):
                words = line.split()
                keys = dict(zip(words[2::2], words[3::2]))
                first_ix, first_iy = int(keys["first_ix"]), int(keys["first_iy"])
                continue
            if line.startswith("#") or not line.strip():
                continue
            ix, iy, value = line.split("\t")
            cells[(int(ix) + first_ix, int(iy) + first_iy)] = value
    return cells


def kept_cells_identical(whole_dir, window_dir):
    for name in MAPS:
        whole = cells_of(os.path.join(whole_dir, name))
        kept = cells_of(os.path.join(window_dir, name))
        last_ix = max(ix for ix, _ in kept)
        last_iy = max(iy for _, iy in kept)
        for cell, value in kept.items():
            if cell[0] == last_ix or cell[1] == last_iy:
                continue  # the closing row and column
            if whole[cell] != value:
                return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fast", required=True)
    parser.add_argument("--make-configurations", required=True)
    parser.add_argument("--window-benchmark", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    for name in ("fast", "make_configurations", "window_benchmark", "work"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    cores = os.cpu_count()
    lines = ["Windowed runs (--window), all %d cores, medians of %d rounds:" % (cores, args.runs)]

    w5 = os.path.join(args.work, "W5")
    (w5_file,) = make_workload(args.make_configurations, w5, 1, 1000000, 1000, 5)
    os.makedirs(os.path.join(w5, "run"), exist_ok=True)
    geometry = ["1000", "1000", "20000", "20000"]
    run = median_times({"window": ([args.fast, "--window", "5,5"] + geometry + [w5_file],
                                   os.path.join(w5, "run"))}, args.runs)["window"]
    counting = [json.loads(subprocess.run(
        [args.window_benchmark] + geometry + ["5", "5", str(threads), str(args.runs), w5_file],
        check=True, capture_output=True, text=True).stdout) for threads in (cores, 1)]
    every, one = counting
    lines.append("  W5 10^6 dislocations, mesh 20000 x 20000, --window 5,5 (%d x %d kept cells):"
                 % tuple(every["kept_cells"]))
    lines.append("     whole run %.3f s (target < 1 s: %s)" % (run, "met" if run < 1.0 else "MISSED"))
    lines.append("     examined pairs %d, counted in kept cells %d (%.1f%% of the examined, "
                 "%.2e of all 10^12 ordered pairs)" % (
                     every["examined_pairs"], every["counted_pairs"],
                     100.0 * every["counted_pairs"] / every["examined_pairs"],
                     every["examined_pairs"] / 1e12))
    lines.append("     kernel alone %.3f s on %d cores, %.3f s on 1 (%.2f ns a pair); reading "
                 "the file %.3f s, bins %.3f s" % (every["kernel_s"], cores, one["kernel_s"],
                                                  1e9 * one["kernel_s"] / one["examined_pairs"],
                                                  every["read_s"], every["binning_s"]))
    lines.append("     whole run / kernel alone: x%.2f on %d cores, x%.2f against one core's "
                 "kernel (target within x2)" % (run / every["kernel_s"], cores,
                                                run / one["kernel_s"]))

    w6 = os.path.join(args.work, "W6")
    w6_files = make_workload(args.make_configurations, w6, 2, 16384, 1, 6)
    for name in ("whole", "window"):
        os.makedirs(os.path.join(w6, name), exist_ok=True)
    geometry = ["1", "1", "256", "256"]
    times = median_times({
        "whole": ([args.fast] + geometry + w6_files, os.path.join(w6, "whole")),
        "window": ([args.fast, "--window", "0.125"] + geometry + w6_files,
                   os.path.join(w6, "window")),
    }, args.runs)
    counted = json.loads(subprocess.run(
        [args.window_benchmark] + geometry + ["0.125", "0.125", str(cores), "1", w6_files[0]],
        check=True, capture_output=True, text=True).stdout)
    speedup = times["whole"] / times["window"]
    identical = kept_cells_identical(os.path.join(w6, "whole"), os.path.join(w6, "window"))
    lines.append("  W6 2 x 16,384 dislocations, mesh 256 x 256, --window 0.125 (%d x %d kept):"
                 % tuple(counted["kept_cells"]))
    lines.append("     whole mesh %.3f s, window %.3f s: x%.2f (target at least x3: %s); kept "
                 "cells %s" % (times["whole"], times["window"], speedup,
                               "met" if speedup >= 3.0 else "MISSED",
                               "byte-identical" if identical else "DIFFER"))
    lines.append("     per file: examined pairs %d of %d, counted in kept cells %d" % (
        counted["examined_pairs"], 2 * 8192 * 8191 + 8192 * 8192, counted["counted_pairs"]))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
