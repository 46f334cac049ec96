#include "correlation/run_statistics.hpp"

#include <cstdint>

#include "correlation/symmetrise.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dislocorr {
namespace {

// One file's pass over the cells of a map: the Welford update of every cell (add_observation's
// arithmetic), the four interleaved partial sums of the file's integral (mean_of_cells' order)
// and the partial sums of the profiles that cover most of the mesh, through their cell slots.
// Done together, the profiles' additions run while the divisions of the Welford update are busy.
struct cell_pass {
    const double* values = nullptr;
    std::size_t count = 0;
    double* mean = nullptr;  // null without errors
    double* squared = nullptr;
    double files = 0.0;  // the count of files with this one
    double integral[4] = {0.0, 0.0, 0.0, 0.0};
    const std::uint32_t* slots[2] = {nullptr, nullptr};
    double* sums[2] = {nullptr, nullptr};
};

template <bool errors, int profiles>
void add_cells_from(cell_pass& pass, std::size_t from) {
    const double* __restrict x = pass.values;
    for (std::size_t k = from; k < pass.count; ++k) {
        if constexpr (errors) {
            const double delta = x[k] - pass.mean[k];
            const double updated = pass.mean[k] + delta / pass.files;
            pass.squared[k] = pass.squared[k] + delta * (x[k] - updated);
            pass.mean[k] = updated;
            pass.integral[k % 4] = pass.integral[k % 4] + x[k];
        }
        for (int p = 0; p < profiles; ++p) {
            double& sum = pass.sums[p][pass.slots[p][k]];
            sum = sum + x[k];
        }
    }
}

#if defined(__x86_64__)
// The same arithmetic four cells a vector: lane j of a vector holds cell k + j, whose partial sum
// of the integral is j = (k + j) mod 4, so the bits are those of add_cells_from.
template <bool errors, int profiles>
__attribute__((target("avx2"))) void add_cells_avx2(cell_pass& pass) {
    const double* __restrict x = pass.values;
    double* __restrict mean = pass.mean;
    double* __restrict squared = pass.squared;
    const __m256d files = _mm256_set1_pd(pass.files);
    __m256d integral = _mm256_setzero_pd();
    const std::size_t whole = pass.count - pass.count % 4;
    for (std::size_t k = 0; k < whole; k += 4) {
        if constexpr (errors) {
            const __m256d value = _mm256_loadu_pd(x + k);
            const __m256d old_mean = _mm256_loadu_pd(mean + k);
            const __m256d delta = _mm256_sub_pd(value, old_mean);
            const __m256d updated = _mm256_add_pd(old_mean, _mm256_div_pd(delta, files));
            const __m256d product = _mm256_mul_pd(delta, _mm256_sub_pd(value, updated));
            _mm256_storeu_pd(squared + k, _mm256_add_pd(_mm256_loadu_pd(squared + k), product));
            _mm256_storeu_pd(mean + k, updated);
            integral = _mm256_add_pd(integral, value);
        }
        for (int p = 0; p < profiles; ++p) {
            double* __restrict sums = pass.sums[p];
            const std::uint32_t* slots = pass.slots[p] + k;
            for (int j = 0; j < 4; ++j) sums[slots[j]] = sums[slots[j]] + x[k + j];
        }
    }
    _mm256_storeu_pd(pass.integral, integral);
    add_cells_from<errors, profiles>(pass, whole);
}

bool avx2_available() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#endif

template <bool errors, int profiles>
void add_cells(cell_pass& pass) {
#if defined(__x86_64__)
    if (avx2_available()) {
        add_cells_avx2<errors, profiles>(pass);
        return;
    }
#endif
    add_cells_from<errors, profiles>(pass, 0);
}

template <bool errors>
void add_cells_with_profiles(cell_pass& pass, int profiles) {
    if (profiles == 0) add_cells<errors, 0>(pass);
    if (profiles == 1) add_cells<errors, 1>(pass);
    if (profiles == 2) add_cells<errors, 2>(pass);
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
    const bool errors = setup.request.errors;
    cell_pass pass;
    pass.values = values.cells.data();
    pass.count = values.cells.size();
    if (errors) {
        pass.mean = statistics.cells.mean.data();
        pass.squared = statistics.cells.squared_deviations.data();
        statistics.cells.count += 1;
        pass.files = static_cast<double>(statistics.cells.count);
    }
    // The profiles over most of the mesh in the pass (two at most), the others over their members.
    int dense = 0;
    std::size_t dense_slots[2] = {0, 0};
    if (setup.request.profiles) {
        statistics.bin_sums.resize(profile_kinds.size());
        for (std::size_t slot = 0; slot < profile_kinds.size(); ++slot) {
            const profile_layout& layout = setup.layouts[slot];
            if (dense == 2 || !layout.dense()) continue;
            statistics.bin_sums[slot].assign(layout.slot_count(), 0.0);
            pass.slots[dense] = layout.cell_slots.data();
            pass.sums[dense] = statistics.bin_sums[slot].data();
            dense_slots[dense++] = slot;
        }
    }
    if (errors) {
        add_cells_with_profiles<true>(pass, dense);
        const double integral =
            ((pass.integral[0] + pass.integral[1]) + (pass.integral[2] + pass.integral[3])) /
            values.cell_count();
        add_observation(statistics.integral, {&integral, 1});
    } else {
        add_cells_with_profiles<false>(pass, dense);
    }
    if (setup.request.profiles) {
        for (std::size_t slot = 0; slot < profile_kinds.size(); ++slot) {
            const profile_layout& layout = setup.layouts[slot];
            const bool in_pass =
                (dense > 0 && dense_slots[0] == slot) || (dense > 1 && dense_slots[1] == slot);
            if (in_pass) {
                bin_means_of(layout, statistics.bin_sums[slot].data(), statistics.bin_means);
            } else {
                profile_of(layout, values.cells, statistics.bin_sums[slot], statistics.bin_means);
            }
            add_observation(statistics.profiles[slot], statistics.bin_means);
        }
    }
}

run_maps error_maps(const run_statistics& statistics) {
    run_maps errors;
    for (const map_statistics& map : statistics.maps) {
        cell_map error(statistics.setup.N_x, statistics.setup.N_y);
        error.cells = standard_errors(map.cells);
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
