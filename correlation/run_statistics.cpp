#include "correlation/run_statistics.hpp"

#include "correlation/symmetrise.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dislocorr {
namespace {

// One file's pass over the cells of a map: the Welford update of every cell (add_observation's
// arithmetic) and the four interleaved partial sums of the file's integral (mean_of_cells' order),
// so that the cells are read once.
struct cell_pass {
    const double* values = nullptr;
    std::size_t count = 0;
    double* mean = nullptr;
    double* squared = nullptr;
    double files = 0.0;  // the count of files with this one
    double integral[4] = {0.0, 0.0, 0.0, 0.0};
};

void add_cells_from(cell_pass& pass, std::size_t from) {
    const double* __restrict x = pass.values;
    for (std::size_t k = from; k < pass.count; ++k) {
        const double delta = x[k] - pass.mean[k];
        const double updated = pass.mean[k] + delta / pass.files;
        pass.squared[k] = pass.squared[k] + delta * (x[k] - updated);
        pass.mean[k] = updated;
        pass.integral[k % 4] = pass.integral[k % 4] + x[k];
    }
}

#if defined(__x86_64__)
// The same arithmetic four cells a vector: lane j of a vector holds cell k + j, whose partial sum
// of the integral is j = (k + j) mod 4, so the bits are those of add_cells_from.
__attribute__((target("avx2"))) void add_cells_avx2(cell_pass& pass) {
    const double* __restrict x = pass.values;
    double* __restrict mean = pass.mean;
    double* __restrict squared = pass.squared;
    const __m256d files = _mm256_set1_pd(pass.files);
    __m256d integral = _mm256_setzero_pd();
    const std::size_t whole = pass.count - pass.count % 4;
    for (std::size_t k = 0; k < whole; k += 4) {
        const __m256d value = _mm256_loadu_pd(x + k);
        const __m256d old_mean = _mm256_loadu_pd(mean + k);
        const __m256d delta = _mm256_sub_pd(value, old_mean);
        const __m256d updated = _mm256_add_pd(old_mean, _mm256_div_pd(delta, files));
        const __m256d product = _mm256_mul_pd(delta, _mm256_sub_pd(value, updated));
        _mm256_storeu_pd(squared + k, _mm256_add_pd(_mm256_loadu_pd(squared + k), product));
        _mm256_storeu_pd(mean + k, updated);
        integral = _mm256_add_pd(integral, value);
    }
    _mm256_storeu_pd(pass.integral, integral);
    add_cells_from(pass, whole);
}
#endif

void add_cells(cell_pass& pass) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        add_cells_avx2(pass);
        return;
    }
#endif
    add_cells_from(pass, 0);
}

std::size_t profile_slot(profile_kind kind) {
    return static_cast<std::size_t>(kind);
}

// The file's values of the map: its estimate, zeros without one, or the symmetrised estimate in
// the scratch.
const cell_map& file_values(const statistics_setup& setup, map_statistics& statistics,
                            const configuration_estimates& estimates) {
    const std::optional<cell_map>& estimate = estimates[statistics.map.kind];
    if (!estimate) return setup.zeros;
    if (!statistics.map.symmetrised) return *estimate;
    symmetrise_map(*estimate, statistics.values);
    return statistics.values;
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
    for (std::size_t m = 0; m < run_map_choices.size(); ++m) {
        map_statistics& map = statistics.maps[m];
        map.map = run_map_choices[m];
        if (map.map.symmetrised) map.values = cell_map(geometry.N_x, geometry.N_y);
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
    if (setup.request.errors) {
        cell_pass pass;
        pass.values = values.cells.data();
        pass.count = values.cells.size();
        pass.mean = statistics.cells.mean.data();
        pass.squared = statistics.cells.squared_deviations.data();
        statistics.cells.count += 1;
        pass.files = static_cast<double>(statistics.cells.count);
        add_cells(pass);
        const double integral =
            ((pass.integral[0] + pass.integral[1]) + (pass.integral[2] + pass.integral[3])) /
            values.cell_count();
        add_observation(statistics.integral, {&integral, 1});
    }
    if (setup.request.profiles) {
        for (const profile_kind kind : profile_kinds) {
            const std::size_t slot = profile_slot(kind);
            profile_of_windows(setup.layouts[slot], values.cells, statistics.bin_sums,
                               statistics.bin_means);
            add_observation(statistics.profiles[slot], statistics.bin_means);
        }
    }
}

run_maps error_maps(run_statistics& statistics) {
    run_maps errors;
    statistics.setup.zeros = cell_map();
    for (map_statistics& map : statistics.maps) {
        map.values = cell_map();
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
