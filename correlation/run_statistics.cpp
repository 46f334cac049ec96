#include "correlation/run_statistics.hpp"

#include <algorithm>

#include "correlation/symmetrise.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dislocorr {
namespace {

// One pass of the cells' statistics of a map over the files that wait: per cell, the Welford
// update (add_observation's arithmetic) of each file in file order, and the four interleaved
// partial sums of each file's integral (mean_of_cells' order). A cell's running mean and squared
// deviations stay in registers across the files, so they are read and written once per pass.
constexpr std::size_t most_files_per_pass = 4;

struct cell_pass {
    const double* values[most_files_per_pass] = {};
    std::size_t files = 0;
    std::size_t count = 0;
    double* mean = nullptr;
    double* squared = nullptr;
    double counts[most_files_per_pass] = {};  // the count of files with each one
    double integral[most_files_per_pass][4] = {};
};

template <std::size_t files>
void add_cells_from(cell_pass& pass, std::size_t from) {
    for (std::size_t k = from; k < pass.count; ++k) {
        double mean = pass.mean[k];
        double squared = pass.squared[k];
        for (std::size_t f = 0; f < files; ++f) {
            const double x = pass.values[f][k];
            const double delta = x - mean;
            const double updated = mean + delta / pass.counts[f];
            squared = squared + delta * (x - updated);
            mean = updated;
            pass.integral[f][k % 4] = pass.integral[f][k % 4] + x;
        }
        pass.mean[k] = mean;
        pass.squared[k] = squared;
    }
}

#if defined(__x86_64__)
// The same arithmetic four cells a vector: lane j of a vector holds cell k + j, whose partial sum
// of the integral is j = (k + j) mod 4, so the bits are those of add_cells_from.
template <std::size_t files>
__attribute__((target("avx2"))) void add_cells_avx2(cell_pass& pass) {
    double* __restrict mean = pass.mean;
    double* __restrict squared = pass.squared;
    __m256d counts[files];
    __m256d integral[files];
    for (std::size_t f = 0; f < files; ++f) {
        counts[f] = _mm256_set1_pd(pass.counts[f]);
        integral[f] = _mm256_setzero_pd();
    }
    const std::size_t whole = pass.count - pass.count % 4;
    for (std::size_t k = 0; k < whole; k += 4) {
        __m256d running_mean = _mm256_loadu_pd(mean + k);
        __m256d running_squared = _mm256_loadu_pd(squared + k);
        for (std::size_t f = 0; f < files; ++f) {
            const __m256d value = _mm256_loadu_pd(pass.values[f] + k);
            const __m256d delta = _mm256_sub_pd(value, running_mean);
            const __m256d updated = _mm256_add_pd(running_mean, _mm256_div_pd(delta, counts[f]));
            running_squared =
                _mm256_add_pd(running_squared, _mm256_mul_pd(delta, _mm256_sub_pd(value, updated)));
            running_mean = updated;
            integral[f] = _mm256_add_pd(integral[f], value);
        }
        _mm256_storeu_pd(mean + k, running_mean);
        _mm256_storeu_pd(squared + k, running_squared);
    }
    for (std::size_t f = 0; f < files; ++f) _mm256_storeu_pd(pass.integral[f], integral[f]);
    add_cells_from<files>(pass, whole);
}
#endif

template <std::size_t files>
void add_cells_of(cell_pass& pass) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        add_cells_avx2<files>(pass);
        return;
    }
#endif
    add_cells_from<files>(pass, 0);
}

void add_cells(cell_pass& pass) {
    switch (pass.files) {
        case 1:
            add_cells_of<1>(pass);
            break;
        case 2:
            add_cells_of<2>(pass);
            break;
        case 3:
            add_cells_of<3>(pass);
            break;
        case 4:
            add_cells_of<4>(pass);
            break;
        default:
            break;
    }
}

// The pass over the files that wait, then their integrals in file order.
void pass_waiting_files(const statistics_setup& setup, map_statistics& statistics) {
    if (statistics.waiting_values.empty()) return;
    cell_pass pass;
    pass.files = statistics.waiting_values.size();
    pass.count = static_cast<std::size_t>(setup.N_x) * static_cast<std::size_t>(setup.N_y);
    pass.mean = statistics.cells.mean.data();
    pass.squared = statistics.cells.squared_deviations.data();
    for (std::size_t f = 0; f < pass.files; ++f) {
        pass.values[f] = statistics.waiting_values[f];
        statistics.cells.count += 1;
        pass.counts[f] = static_cast<double>(statistics.cells.count);
    }
    add_cells(pass);
    for (std::size_t f = 0; f < pass.files; ++f) {
        const double* partial = pass.integral[f];
        const double integral = ((partial[0] + partial[1]) + (partial[2] + partial[3])) /
                                static_cast<double>(pass.count);
        add_observation(statistics.integral, {&integral, 1});
    }
    statistics.waiting_values.clear();
}

std::size_t profile_slot(profile_kind kind) {
    return static_cast<std::size_t>(kind);
}

// The file's values of the map: zeros without an estimate, else its estimate or the symmetrised
// estimate, in the scratch of the file's place among the files that wait when there are several
// (the estimate itself goes with the file).
const cell_map& file_values(const statistics_setup& setup, map_statistics& statistics,
                            const configuration_estimates& estimates) {
    const std::optional<cell_map>& estimate = estimates[statistics.map.kind];
    if (!estimate) return setup.zeros;
    const bool waits = setup.request.errors && setup.files_per_pass > 1;
    if (!statistics.map.symmetrised && !waits) return *estimate;
    cell_map& scratch = statistics.waiting_scratch[statistics.waiting_values.size()];
    if (statistics.map.symmetrised) {
        symmetrise_map(*estimate, scratch);
    } else {
        std::copy(estimate->cells.begin(), estimate->cells.end(), scratch.cells.begin());
    }
    return scratch;
}

}  // namespace

run_statistics make_run_statistics(const mesh_geometry& geometry,
                                   const statistics_request& request) {
    run_statistics statistics;
    statistics_setup& setup = statistics.setup;
    setup.request = request;
    setup.N_x = geometry.N_x;
    setup.N_y = geometry.N_y;
    setup.zeros = cell_map(geometry.N_x, geometry.N_y);
    if (request.profiles) {
        for (const profile_kind kind : profile_kinds) {
            setup.layouts[profile_slot(kind)] = make_profile_layout(geometry, kind, request.ring);
        }
    }
    const std::size_t cells =
        static_cast<std::size_t>(geometry.N_x) * static_cast<std::size_t>(geometry.N_y);
    // Up to 128 KiB a map, the files that wait cost little memory and save most of the traffic
    // of the running means and squared deviations; a larger map's pass is long enough anyway.
    if (request.errors && cells <= 16384) setup.files_per_pass = most_files_per_pass;
    for (std::size_t m = 0; m < run_map_choices.size(); ++m) {
        map_statistics& map = statistics.maps[m];
        map.map = run_map_choices[m];
        if (map.map.symmetrised || setup.files_per_pass > 1) {
            map.waiting_scratch.assign(setup.files_per_pass, cell_map(geometry.N_x, geometry.N_y));
        }
        if (request.errors) {
            map.cells = running_statistics(cells);
            map.integral = running_statistics(1);
        }
        if (request.profiles) {
            for (const profile_kind kind : profile_kinds) {
                const std::size_t slot = profile_slot(kind);
                map.profiles[slot] = running_statistics(setup.layouts[slot].bin_count());
            }
        }
    }
    return statistics;
}

void add_file_to_map(const statistics_setup& setup, map_statistics& statistics,
                     const configuration_estimates& estimates) {
    const cell_map& values = file_values(setup, statistics, estimates);
    if (setup.request.profiles) {
        for (const profile_kind kind : profile_kinds) {
            const std::size_t slot = profile_slot(kind);
            profile_of_windows(setup.layouts[slot], values.cells, statistics.bin_sums,
                               statistics.bin_means);
            add_observation(statistics.profiles[slot], statistics.bin_means);
        }
    }
    if (setup.request.errors) {
        statistics.waiting_values.push_back(values.cells.data());
        if (statistics.waiting_values.size() == setup.files_per_pass) {
            pass_waiting_files(setup, statistics);
        }
    }
}

void finish_files(run_statistics& statistics) {
    for (map_statistics& map : statistics.maps) pass_waiting_files(statistics.setup, map);
}

run_maps error_maps(run_statistics& statistics) {
    run_maps errors;
    statistics.setup.zeros = cell_map();
    for (map_statistics& map : statistics.maps) {
        map.waiting_scratch.clear();
        cell_map error;
        error.N_x = statistics.setup.N_x;
        error.N_y = statistics.setup.N_y;
        error.cells = take_standard_errors(map.cells);
        (map.map.symmetrised ? errors.symmetrised : errors.plain)[map.map.kind] = std::move(error);
    }
    return errors;
}

run_integrals integral_errors(const run_statistics& statistics) {
    run_integrals errors;
    for (const map_statistics& map : statistics.maps) {
        (map.map.symmetrised ? errors.symmetrised : errors.plain)[map.map.kind] =
            standard_error(map.integral, 0);
    }
    return errors;
}

profile_table profile_table_of(const run_statistics& statistics, std::size_t map, profile_kind kind,
                               const cell_map& averaged) {
    const profile_layout& layout = statistics.setup.layouts[profile_slot(kind)];
    profile_table table;
    table.centres = layout.centres;
    table.cell_counts = layout.cell_counts;
    std::vector<double> sums;
    profile_of(layout, averaged.cells, sums, table.means);
    table.standard_errors = standard_errors(statistics.maps[map].profiles[profile_slot(kind)]);
    return table;
}

}  // namespace dislocorr
