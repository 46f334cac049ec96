#include "statistics/run_statistics.hpp"

#include <algorithm>
#include <system_error>

#include "common/failure_seam.hpp"
#include "correlation/symmetrise.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dislocorr {
namespace {

// One pass of the cells' statistics of a map over the files that wait: per cell, the
// shifted-data update (add_observation's arithmetic) of each file in file order, and the four
// interleaved partial sums of each file's integral (mean_of_cells' order). A cell's shift and
// sums stay in registers across the files, so they are read and written once per pass.
constexpr std::size_t most_files_per_pass = 4;  // the maps interleave_maps takes

struct cell_pass {
    const double* values[most_files_per_pass] = {};
    std::size_t files = 0;
    std::size_t count = 0;
    const double* shift = nullptr;
    double* sum = nullptr;
    double* squares = nullptr;
    double integral[most_files_per_pass][4] = {};
    // With four files and profiles: the files' values interleaved as interleave_maps lays them
    // out, made on the way, since the pass loads them all anyway.
    double* interleaved = nullptr;
};

template <std::size_t files, bool interleave>
void add_cells_from(cell_pass& pass, std::size_t from) {
    for (std::size_t k = from; k < pass.count; ++k) {
        if constexpr (interleave) {
            for (std::size_t f = 0; f < files; ++f) pass.interleaved[4 * k + f] = pass.values[f][k];
        }
        const double shift = pass.shift[k];
        double sum = pass.sum[k];
        double squares = pass.squares[k];
        for (std::size_t f = 0; f < files; ++f) {
            const double x = pass.values[f][k];
            const double d = x - shift;
            sum = sum + d;
            squares = squares + d * d;
            pass.integral[f][k % 4] = pass.integral[f][k % 4] + x;
        }
        pass.sum[k] = sum;
        pass.squares[k] = squares;
    }
}

#if defined(__x86_64__)
// The same arithmetic four cells a vector: lane j of a vector holds cell k + j, whose partial sum
// of the integral is j = (k + j) mod 4, so the bits are those of add_cells_from.
template <std::size_t files, bool interleave>
__attribute__((target("avx2"))) void add_cells_avx2(cell_pass& pass) {
    static_assert(!interleave || files == 4);
    const double* __restrict shift = pass.shift;
    double* __restrict sum = pass.sum;
    double* __restrict squares = pass.squares;
    __m256d integral[files];
    for (std::size_t f = 0; f < files; ++f) integral[f] = _mm256_setzero_pd();
    const std::size_t whole = pass.count - pass.count % 4;
    for (std::size_t k = 0; k < whole; k += 4) {
        const __m256d cell_shift = _mm256_loadu_pd(shift + k);
        __m256d running_sum = _mm256_loadu_pd(sum + k);
        __m256d running_squares = _mm256_loadu_pd(squares + k);
        __m256d values[files];
        for (std::size_t f = 0; f < files; ++f) values[f] = _mm256_loadu_pd(pass.values[f] + k);
        if constexpr (interleave) {
            // The transpose of interleave_maps: cell k + j of the four files from lane j.
            const __m256d even01 = _mm256_unpacklo_pd(values[0], values[1]);
            const __m256d odd01 = _mm256_unpackhi_pd(values[0], values[1]);
            const __m256d even23 = _mm256_unpacklo_pd(values[2], values[3]);
            const __m256d odd23 = _mm256_unpackhi_pd(values[2], values[3]);
            double* cell = pass.interleaved + 4 * k;
            _mm256_storeu_pd(cell, _mm256_permute2f128_pd(even01, even23, 0x20));
            _mm256_storeu_pd(cell + 4, _mm256_permute2f128_pd(odd01, odd23, 0x20));
            _mm256_storeu_pd(cell + 8, _mm256_permute2f128_pd(even01, even23, 0x31));
            _mm256_storeu_pd(cell + 12, _mm256_permute2f128_pd(odd01, odd23, 0x31));
        }
        for (std::size_t f = 0; f < files; ++f) {
            const __m256d value = values[f];
            const __m256d d = _mm256_sub_pd(value, cell_shift);
            running_sum = _mm256_add_pd(running_sum, d);
            running_squares = _mm256_add_pd(running_squares, _mm256_mul_pd(d, d));
            integral[f] = _mm256_add_pd(integral[f], value);
        }
        _mm256_storeu_pd(sum + k, running_sum);
        _mm256_storeu_pd(squares + k, running_squares);
    }
    for (std::size_t f = 0; f < files; ++f) _mm256_storeu_pd(pass.integral[f], integral[f]);
    add_cells_from<files, interleave>(pass, whole);
}
#endif

template <std::size_t files, bool interleave = false>
void add_cells_of(cell_pass& pass) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        add_cells_avx2<files, interleave>(pass);
        return;
    }
#endif
    add_cells_from<files, interleave>(pass, 0);
}

void add_cells(cell_pass& pass) {
    if (pass.interleaved != nullptr) {
        add_cells_of<4, true>(pass);
        return;
    }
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

std::size_t profile_slot(profile_kind kind) {
    return static_cast<std::size_t>(kind);
}

// The cells' statistics and the integrals of the files that wait, in file order. Returns whether
// it interleaved the files for their profiles.
bool pass_cells(const statistics_setup& setup, map_statistics& statistics) {
    cell_pass pass;
    pass.files = statistics.waiting_values.size();
    pass.count = static_cast<std::size_t>(setup.N_x) * static_cast<std::size_t>(setup.N_y);
    // The first file of the run gives every cell its shift.
    if (statistics.cells.count == 0) {
        statistics.cells = running_statistics(pass.count);
        std::copy(statistics.waiting_values[0], statistics.waiting_values[0] + pass.count,
                  statistics.cells.shift.begin());
    }
    pass.shift = statistics.cells.shift.data();
    pass.sum = statistics.cells.sum.data();
    pass.squares = statistics.cells.squares.data();
    for (std::size_t f = 0; f < pass.files; ++f) pass.values[f] = statistics.waiting_values[f];
    if (setup.request.profiles && pass.files == most_files_per_pass &&
        !statistics.interleaved.empty()) {
        pass.interleaved = statistics.interleaved.data();
    }
    statistics.cells.count += static_cast<long long>(pass.files);
    add_cells(pass);
    for (std::size_t f = 0; f < pass.files; ++f) {
        const double* partial = pass.integral[f];
        const double integral = ((partial[0] + partial[1]) + (partial[2] + partial[3])) /
                                static_cast<double>(pass.count);
        add_observation(statistics.integral, {&integral, 1});
    }
    return pass.interleaved != nullptr;
}

// A file's profile, added to the profile's statistics (made at the first).
void add_profile_observation(running_statistics& statistics, const profile_layout& layout,
                             std::span<const double> bin_means) {
    if (statistics.count == 0) statistics = running_statistics(layout.bin_count());
    add_observation(statistics, bin_means);
}

// Every profile of the files that wait, added to the profiles' statistics in file order. Four
// files at a time are interleaved first (a file short of four adds the map of zeros, whose
// profiles are left out), so that the profiles read one cell of all four in one load.
void pass_profiles(const statistics_setup& setup, map_statistics& statistics, bool interleaved) {
    const std::size_t files = statistics.waiting_values.size();
    const std::size_t cells =
        static_cast<std::size_t>(setup.N_x) * static_cast<std::size_t>(setup.N_y);
    if (statistics.interleaved.empty()) {
        for (const profile_kind kind : profile_kinds) {
            const std::size_t slot = profile_slot(kind);
            const profile_layout& layout = layouts_of(setup)[slot];
            for (const double* values : statistics.waiting_values) {
                profile_of_windows(layout, {values, cells}, statistics.bin_sums,
                                   statistics.bin_means);
                add_profile_observation(statistics.profiles[slot], layout, statistics.bin_means);
            }
        }
        return;
    }
    const double* maps[4];
    for (std::size_t f = 0; f < 4; ++f) {
        maps[f] = f < files ? statistics.waiting_values[f] : setup.zeros.cells.data();
    }
    if (!interleaved) interleave_maps(maps, cells, statistics.interleaved.data());
    for (const profile_kind kind : profile_kinds) {
        const std::size_t slot = profile_slot(kind);
        const profile_layout& layout = layouts_of(setup)[slot];
        profiles_of_interleaved(layout, statistics.interleaved.data(), statistics.bin_sums);
        for (std::size_t f = 0; f < files; ++f) {
            bin_means_of(layout, statistics.bin_sums.data() + f, statistics.bin_means, 4);
            add_profile_observation(statistics.profiles[slot], layout, statistics.bin_means);
        }
    }
}

// The pass over the files that wait.
// A like-sign map is its own image with both separation components reversed (every pair is
// counted both ways), so its y mirror is its x mirror seen from the opposite cell: only the
// plus-minus map needs both.
std::size_t mirror_axes_tested(pair_kind kind) {
    return kind == pair_kind::pm ? 2 : 1;
}

// Each waiting file's differences of a plain map's cells and their mirror cells.
void pass_mirror_differences(const statistics_setup& setup, map_statistics& statistics) {
    for (std::size_t axis = 0; axis < mirror_axes_tested(statistics.map.kind); ++axis) {
        const mirror_pairs& pairs = setup.mirrors[axis];
        running_statistics& differences = statistics.mirror_differences[axis];
        if (differences.count == 0) differences = running_statistics(pairs.cell.size());
        for (const double* values : statistics.waiting_values) {
            mirror_differences(pairs, values, statistics.difference_scratch);
            add_observation(differences, statistics.difference_scratch);
        }
    }
}

void pass_waiting_files(const statistics_setup& setup, map_statistics& statistics) {
    if (statistics.waiting_values.empty()) return;
    // The first pass takes the memory of the statistics; any pass may be the one that fails.
    allocation_point();
    if (setup.request.errors && !statistics.map.symmetrised) {
        pass_mirror_differences(setup, statistics);
    }
    const bool interleaved = setup.request.errors && pass_cells(setup, statistics);
    if (setup.request.profiles) pass_profiles(setup, statistics, interleaved);
    statistics.waiting_values.clear();
}

// A file's estimate mirror-averaged, by the rule of the run's maps.
void symmetrise_file(const statistics_setup& setup, const cell_map& estimate, cell_map& out) {
    if (setup.window) {
        symmetrise_window_map(estimate, out, *setup.window, setup.geometry);
    } else {
        symmetrise_map(estimate, out);
    }
}

// The scratch map of a place among the files of a pass, made at its first use.
cell_map& scratch_of_place(const statistics_setup& setup, map_statistics& statistics,
                           std::size_t place) {
    if (statistics.waiting_scratch.size() <= place) statistics.waiting_scratch.resize(place + 1);
    cell_map& scratch = statistics.waiting_scratch[place];
    if (scratch.N_x != setup.N_x || scratch.N_y != setup.N_y) {
        scratch = cell_map(setup.N_x, setup.N_y);
    }
    return scratch;
}

// The file's values of the map: zeros without an estimate, else its estimate or the symmetrised
// estimate, in the scratch of the file's place among the files that wait when there are several
// (the estimate itself goes with the file).
const cell_map& file_values(const statistics_setup& setup, map_statistics& statistics,
                            const cell_map* estimate) {
    if (estimate == nullptr) return setup.zeros;
    const bool waits = setup.files_per_pass > 1;
    if (!statistics.map.symmetrised && !waits) return *estimate;
    cell_map& scratch = scratch_of_place(setup, statistics, statistics.waiting_values.size());
    if (statistics.map.symmetrised) {
        symmetrise_file(setup, *estimate, scratch);
    } else {
        std::copy(estimate->cells.begin(), estimate->cells.end(), scratch.cells.begin());
    }
    return scratch;
}

// The file's values for a pass that takes it where it stands: its estimate itself, the zeros, or
// the symmetrised estimate made in the scratch of its place in the pass.
const double* values_in_place(const statistics_setup& setup, map_statistics& statistics,
                              const cell_map* estimate, std::size_t place) {
    if (estimate == nullptr) return setup.zeros.cells.data();
    if (!statistics.map.symmetrised) return estimate->cells.data();
    cell_map& scratch = scratch_of_place(setup, statistics, place);
    symmetrise_file(setup, *estimate, scratch);
    return scratch.cells.data();
}

// The file waits for the next pass, which it may complete.
void add_waiting_file(const statistics_setup& setup, map_statistics& statistics,
                      const cell_map* estimate) {
    statistics.waiting_values.push_back(file_values(setup, statistics, estimate).cells.data());
    if (statistics.waiting_values.size() == setup.files_per_pass) {
        pass_waiting_files(setup, statistics);
    }
}

bool batches_files(const statistics_setup& setup) {
    return setup.request.block_files > 1 || setup.request.groups;
}

// Whether the next valid file begins a group other than the one of the files before it.
bool starts_group(const statistics_setup& setup, const map_statistics& statistics) {
    if (!setup.request.groups || statistics.files_seen == 0) return false;
    const file_batches& batches = *setup.batches;
    const std::size_t next = statistics.files_seen;
    return batches.group_of_file[batches.valid_files[next]] !=
           batches.group_of_file[batches.valid_files[next - 1]];
}

// The batch's mean goes to the statistics as one file would.
void close_batch(const statistics_setup& setup, map_statistics& statistics) {
    const double files = static_cast<double>(statistics.batch_files);
    if (statistics.batch_mean.N_x != setup.N_x || statistics.batch_mean.N_y != setup.N_y) {
        statistics.batch_mean = cell_map(setup.N_x, setup.N_y);
    }
    double* sum = statistics.batch_sum.cells.data();
    double* mean = statistics.batch_mean.cells.data();
    for (std::size_t k = 0; k < statistics.batch_sum.cells.size(); ++k) {
        mean[k] = sum[k] / files;
        sum[k] = 0.0;
    }
    statistics.batch_files = 0;
    add_waiting_file(setup, statistics, &statistics.batch_mean);
}

// A file of a batch: its estimate (none adds zero) added to the batch's sum in file order.
void add_file_to_batch(const statistics_setup& setup, map_statistics& statistics,
                       const cell_map* estimate) {
    if (statistics.batch_files > 0 && starts_group(setup, statistics)) {
        close_batch(setup, statistics);
    }
    if (statistics.batch_sum.N_x != setup.N_x || statistics.batch_sum.N_y != setup.N_y) {
        statistics.batch_sum = cell_map(setup.N_x, setup.N_y);
    }
    if (estimate != nullptr) {
        double* sum = statistics.batch_sum.cells.data();
        const double* values = estimate->cells.data();
        for (std::size_t k = 0; k < statistics.batch_sum.cells.size(); ++k) {
            sum[k] = sum[k] + values[k];
        }
    }
    statistics.batch_files += 1;
    statistics.files_seen += 1;
    if (setup.request.block_files > 1 && statistics.batch_files == setup.request.block_files) {
        close_batch(setup, statistics);
    }
}

profile_layouts make_layouts(const mesh_geometry& geometry, const profile_ring& ring) {
    profile_layouts layouts;
    for (const profile_kind kind : profile_kinds) {
        layouts[profile_slot(kind)] = make_profile_layout(geometry, kind, ring);
    }
    return layouts;
}

}  // namespace

void note_valid_file(file_batches& batches, std::size_t file) {
    batches.valid_files[batches.noted] = file;
    batches.noted += 1;
}

long long observation_count(const run_statistics& statistics) {
    return statistics.maps[0].integral.count;
}

void group_files(run_statistics& statistics, std::vector<std::uint32_t> group_of_file) {
    statistics.batches = std::make_unique<file_batches>();
    statistics.batches->valid_files.assign(group_of_file.size(), 0);
    statistics.batches->group_of_file = std::move(group_of_file);
    statistics.setup.batches = statistics.batches.get();
}

run_statistics make_run_statistics(const mesh_geometry& geometry, const statistics_request& request,
                                   bool layouts_in_background) {
    run_statistics statistics;
    statistics_setup& setup = statistics.setup;
    setup.request = request;
    setup.N_x = geometry.x.N;
    setup.N_y = geometry.y.N;
    setup.zeros = cell_map(geometry.x.N, geometry.y.N);
    if (request.errors) {
        const mirror_block whole{geometry.x.N, geometry.y.N, 0, 0, geometry.x.N, geometry.y.N};
        setup.mirrors = {mirror_pairs_along(whole, true), mirror_pairs_along(whole, false)};
    }
    if (request.profiles && layouts_in_background) {
        try {
            setup.layouts_made = std::async(std::launch::async, [geometry, ring = request.ring] {
                                     return make_layouts(geometry, ring);
                                 }).share();
        } catch (const std::system_error&) {
            setup.layouts = make_layouts(geometry, request.ring);
        }
    } else if (request.profiles) {
        setup.layouts = make_layouts(geometry, request.ring);
    }
    const std::size_t cells =
        static_cast<std::size_t>(geometry.x.N) * static_cast<std::size_t>(geometry.y.N);
    // Up to 128 KiB a map, the files that wait cost little memory and save most of the traffic
    // of the cells' sums and of the profiles' windows; a larger map's pass is long enough anyway.
    if ((request.errors || request.profiles) && cells <= 16384) {
        setup.files_per_pass = most_files_per_pass;
    }
    for (std::size_t m = 0; m < run_map_choices.size(); ++m) {
        map_statistics& map = statistics.maps[m];
        map.map = run_map_choices[m];
        if (request.errors) map.integral = running_statistics(1);
        if (request.profiles && setup.files_per_pass == most_files_per_pass) {
            map.interleaved.assign(interleaved_size(cells), 0.0);
        }
    }
    return statistics;
}

run_statistics make_window_statistics(const mesh_geometry& geometry, const mesh_window& window,
                                      const statistics_request& request) {
    mesh_geometry block = geometry;
    block.x.N = window.x.count;
    block.y.N = window.y.count;
    statistics_request without_profiles = request;
    without_profiles.profiles = false;
    run_statistics statistics = make_run_statistics(block, without_profiles);
    statistics_setup& setup = statistics.setup;
    setup.request = request;
    setup.window = window;
    setup.geometry = geometry;
    if (request.errors) {
        const mirror_block kept{geometry.x.N,   geometry.y.N,   window.x.first,
                                window.y.first, window.x.count, window.y.count};
        setup.mirrors = {mirror_pairs_along(kept, true), mirror_pairs_along(kept, false)};
    }
    if (!request.profiles) return statistics;
    for (const profile_kind kind : profile_kinds) {
        setup.layouts[profile_slot(kind)] =
            make_window_profile_layout(geometry, window, kind, request.ring);
    }
    const std::size_t cells = window.cell_count();
    if (cells <= 16384) setup.files_per_pass = most_files_per_pass;
    for (map_statistics& map : statistics.maps) {
        if (setup.files_per_pass == most_files_per_pass) {
            map.interleaved.assign(interleaved_size(cells), 0.0);
        }
    }
    return statistics;
}

const profile_layouts& layouts_of(const statistics_setup& setup) {
    return setup.layouts_made.valid() ? setup.layouts_made.get() : setup.layouts;
}

void add_file_to_map(const statistics_setup& setup, map_statistics& statistics,
                     const configuration_estimates& estimates) {
    if (!setup.request.errors && !setup.request.profiles) return;
    const std::optional<cell_map>& estimate = estimates[statistics.map.kind];
    if (batches_files(setup)) {
        add_file_to_batch(setup, statistics, estimate ? &*estimate : nullptr);
        return;
    }
    add_waiting_file(setup, statistics, estimate ? &*estimate : nullptr);
}

std::size_t files_to_complete_a_pass(const statistics_setup& setup,
                                     const map_statistics& statistics) {
    return setup.files_per_pass - statistics.waiting_values.size();
}

void add_files_to_map(const statistics_setup& setup, map_statistics& statistics,
                      std::span<const cell_map* const> estimates) {
    if (!setup.request.errors && !setup.request.profiles) return;
    if (batches_files(setup)) {
        for (const cell_map* estimate : estimates) add_file_to_batch(setup, statistics, estimate);
        return;
    }
    const std::size_t pass = setup.files_per_pass;
    std::size_t k = 0;
    while (k < estimates.size()) {
        if (!statistics.waiting_values.empty() || estimates.size() - k < pass) {
            add_waiting_file(setup, statistics, estimates[k]);
            ++k;
            continue;
        }
        for (std::size_t place = 0; place < pass; ++place) {
            statistics.waiting_values.push_back(
                values_in_place(setup, statistics, estimates[k + place], place));
        }
        pass_waiting_files(setup, statistics);
        k += pass;
    }
}

void finish_files(run_statistics& statistics) {
    for (map_statistics& map : statistics.maps) {
        // A last block shorter than the others is a batch of its own.
        if (map.batch_files > 0) close_batch(statistics.setup, map);
        pass_waiting_files(statistics.setup, map);
    }
}

run_maps error_maps(run_statistics& statistics) {
    run_maps errors;
    statistics.setup.zeros = cell_map();
    for (map_statistics& map : statistics.maps) {
        map.waiting_scratch.clear();
        map.batch_sum = cell_map();
        map.batch_mean = cell_map();
        std::vector<double>().swap(map.interleaved);
        cell_map error;
        error.N_x = statistics.setup.N_x;
        error.N_y = statistics.setup.N_y;
        error.cells = take_standard_errors(map.cells);
        (map.map.symmetrised ? errors.symmetrised : errors.plain)[map.map.kind] = std::move(error);
    }
    return errors;
}

std::vector<map_asymmetry> asymmetries(const run_statistics& statistics) {
    std::vector<map_asymmetry> found;
    for (const map_statistics& map : statistics.maps) {
        if (map.map.symmetrised) continue;
        for (std::size_t axis = 0; axis < mirror_axes_tested(map.map.kind); ++axis) {
            map_asymmetry asymmetry{map.map, axis == 0,
                                    largest_asymmetry(map.mirror_differences[axis])};
            if (asymmetry.finding.pairs > 0) {
                const mirror_pairs& pairs = statistics.setup.mirrors[axis];
                asymmetry.cell = pairs.cell[asymmetry.finding.pair];
                asymmetry.mirror = pairs.mirror[asymmetry.finding.pair];
            }
            found.push_back(asymmetry);
        }
    }
    return found;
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
    const profile_layout& layout = layouts_of(statistics.setup)[profile_slot(kind)];
    profile_table table;
    table.centres = layout.centres;
    table.cell_counts = layout.cell_counts;
    std::vector<double> sums;
    profile_of(layout, averaged.cells, sums, table.means);
    table.standard_errors = standard_errors(statistics.maps[map].profiles[profile_slot(kind)]);
    return table;
}

}  // namespace dislocorr
