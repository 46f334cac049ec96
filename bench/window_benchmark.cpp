// The counting of a windowed run on one snapshot file, without the rest of the run: the time of
// the bins and of the examined pairs in the kernel on the given threads (medians), and the pairs
// examined and counted in kept cells. bench/run-benchmarks sets it beside the whole run's time.
//
//   window_benchmark L_x L_y N_x N_y W_x W_y threads runs file
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "counting/window_counting.hpp"
#include "mesh/mesh_window.hpp"
#include "pipeline/window_run.hpp"
#include "snapshot/configuration_source.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace dislocorr;
    if (argc != 10) {
        std::fprintf(stderr, "usage: window_benchmark L_x L_y N_x N_y W_x W_y threads runs file\n");
        return 2;
    }
    const mesh_geometry geometry = make_mesh_geometry(std::atof(argv[1]), std::atof(argv[2]),
                                                      std::atoi(argv[3]), std::atoi(argv[4]));
    const std::optional<mesh_window> window =
        make_mesh_window(geometry, std::atof(argv[5]), std::atof(argv[6]));
    if (!window) {
        std::fprintf(stderr, "window_benchmark: the window holds no cell\n");
        return 2;
    }
    const int threads = std::atoi(argv[7]);
    const int runs = std::max(1, std::atoi(argv[8]));
    const read_options reading{std::nullopt, false, {geometry.x.L, geometry.y.L}};
    configuration_source source = configuration_source::of_files({argv[9]}, reading);
    const clock_type::time_point reading_start = clock_type::now();
    const read_outcome read = source.read(0, source.load(0), "window_benchmark");
    const double read_s = seconds_since(reading_start);
    if (!read.outcome.readable) {
        std::fprintf(stderr, "window_benchmark: cannot read %s\n", argv[9]);
        return 2;
    }
    std::vector<double> binning;
    std::vector<double> counting;
    window_counts counts;
    for (int run = 0; run < runs; ++run) {
        const clock_type::time_point start = clock_type::now();
        const binned_configuration binned =
            bin_configuration(read.columns, geometry, bin_grid_of(geometry, *window));
        binning.push_back(seconds_since(start));
        const clock_type::time_point counted = clock_type::now();
        counts = count_binned_on_threads(binned, geometry, *window, threads);
        counting.push_back(seconds_since(counted));
    }
    std::uint64_t in_kept_cells = 0;
    for (const pair_kind kind : pair_kinds) {
        for (const std::uint64_t count : counts.counts[kind]) in_kept_cells += count;
    }
    std::printf(
        "{\"kept_cells\": [%d, %d], \"examined_pairs\": %llu, \"counted_pairs\": %llu, "
        "\"read_s\": %.6f, \"binning_s\": %.6f, \"kernel_s\": %.6f}\n",
        window->x.count, window->y.count, static_cast<unsigned long long>(counts.examined_pairs),
        static_cast<unsigned long long>(in_kept_cells), read_s, median(binning), median(counting));
    return 0;
}
