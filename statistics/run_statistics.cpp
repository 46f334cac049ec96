#include "statistics/run_statistics.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "common/failure_seam.hpp"
#include "correlation/symmetrise.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dislocorr {
namespace {

// One pass of a map's statistics over a run of its cells for up to four consecutive files: per
// cell, the shifted-data update (add_observation's arithmetic) of each file in file order, and
// the four interleaved partial sums of each file's integral (mean_of_cells' order: cell k into
// sum k mod 4, k counted over the whole map). A cell's shift and sums stay in registers across
// the files, so they are read and written once per pass.
constexpr std::size_t most_files_per_pass = 4;  // the maps interleave_maps takes

struct cell_pass {
    const double* values[most_files_per_pass] = {};  // values[f][k]: cell first_cell + k
    std::size_t files = 0;
    std::size_t first_cell = 0;
    std::size_t count = 0;
    const double* shift = nullptr;
    double* sum = nullptr;
    double* squares = nullptr;
    double* integral[most_files_per_pass] = {};  // each file's four partial sums
    // With four files and profiles: the files' values interleaved as interleave_maps lays them
    // out, made on the way, since the pass loads them all anyway.
    double* interleaved = nullptr;
};

// Alike in type by their meaning: the ends of the cells added.
template <std::size_t files, bool interleave>
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void add_cells_from(cell_pass& pass, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
        if constexpr (interleave) {
            for (std::size_t f = 0; f < files; ++f) pass.interleaved[4 * k + f] = pass.values[f][k];
        }
        const double shift = pass.shift[k];
        double sum = pass.sum[k];
        double squares = pass.squares[k];
        const std::size_t partial = (pass.first_cell + k) % 4;
        for (std::size_t f = 0; f < files; ++f) {
            const double x = pass.values[f][k];
            const double d = x - shift;
            sum = sum + d;
            squares = squares + d * d;
            pass.integral[f][partial] = pass.integral[f][partial] + x;
        }
        pass.sum[k] = sum;
        pass.squares[k] = squares;
    }
}

// The cells before the first whose place in the map is a multiple of four.
std::size_t cells_before_alignment(const cell_pass& pass) {
    return std::min((4 - pass.first_cell % 4) % 4, pass.count);
}

#if defined(__x86_64__)
// The same arithmetic four cells a vector: lane j of a vector holds cell k + j of the map, k a
// multiple of four, whose partial sum of the integral is j, so the bits are those of
// add_cells_from.
template <std::size_t files, bool interleave>
__attribute__((target("avx2"))) void add_cells_avx2(cell_pass& pass) {
    static_assert(!interleave || files == 4);
    const std::size_t head = cells_before_alignment(pass);
    add_cells_from<files, interleave>(pass, 0, head);
    const double* __restrict shift = pass.shift;
    double* __restrict sum = pass.sum;
    double* __restrict squares = pass.squares;
    __m256d integral[files];
    for (std::size_t f = 0; f < files; ++f) integral[f] = _mm256_loadu_pd(pass.integral[f]);
    const std::size_t whole = head + (pass.count - head) - (pass.count - head) % 4;
    for (std::size_t k = head; k < whole; k += 4) {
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
    add_cells_from<files, interleave>(pass, whole, pass.count);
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
    add_cells_from<files, interleave>(pass, 0, pass.count);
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

// What a pass over a run of a map's cells reads besides the files: the run, the layouts of its
// profiles' members (cells at cell - begin + offset of each file's values around the run), and
// the mirror pairs of its plain map as indices into each file's view.
struct run_of_cells {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool opens = true;
    bool closes = true;
    const profile_layouts* layouts = nullptr;
    std::size_t offset = 0;
    const std::array<mirror_pairs, 2>* mirrors = nullptr;
    std::vector<double>* difference_scratch = nullptr;  // the run's own
    // Where the map is cut into runs: the bins whose partial sums the run begins and those it
    // completes into closed_bins (else it begins them all when it opens and completes them all
    // into the map's statistics when it closes).
    const std::array<std::vector<std::uint32_t>, profile_kinds.size()>* opening_bins = nullptr;
    const std::array<std::vector<std::uint32_t>, profile_kinds.size()>* closing_bins = nullptr;
    std::array<running_statistics, profile_kinds.size()>* closed_bins = nullptr;
    std::vector<double>* closed_means = nullptr;
};

// A bin's mean from its partial sums, as bin_means_of makes it.
double mean_of_bin(const profile_layout& layout, const double* sums, std::uint32_t bin) {
    const double* partial = sums + 4 * static_cast<std::size_t>(bin);
    const double sum = (partial[0] + partial[1]) + (partial[2] + partial[3]);
    return layout.cell_counts[bin] > 0 ? sum / static_cast<double>(layout.cell_counts[bin])
                                       : std::numeric_limits<double>::quiet_NaN();
}

// The files of a pass: their values of the run's cells, the same values seen from offset cells
// before the run (profiles read there), the views their mirror pairs index, and the partial sums
// each carries: the integral's four, then every profile's slots.
struct files_of_pass {
    std::size_t files = 0;
    const double* values[most_files_per_pass] = {};
    std::span<const double> around[most_files_per_pass];
    const double* view[most_files_per_pass] = {};
    double* carry[most_files_per_pass] = {};
    // With profiles, four files: scratch of interleaved_size(offset + cells of the run).
    double* interleaved = nullptr;
};

// The doubles one map's partial sums take in a file's carry, and where each profile's begin.
std::size_t profile_carry_at(const profile_layouts& layouts, std::size_t slot) {
    std::size_t at = 4;
    for (std::size_t k = 0; k < slot; ++k) at += layouts[k].slot_count();
    return at;
}

std::size_t map_carry_size(const statistics_setup& setup) {
    if (!setup.request.profiles) return 4;
    return profile_carry_at(layouts_of(setup), profile_kinds.size());
}

// A file's profile, added to the profile's statistics (made at the first).
void add_profile_observation(running_statistics& statistics, const profile_layout& layout,
                             std::span<const double> bin_means) {
    if (statistics.count == 0) statistics = running_statistics(layout.bin_count());
    add_observation(statistics, bin_means);
}

// A like-sign map is its own image with both separation components reversed (every pair is
// counted both ways), so its y mirror is its x mirror seen from the opposite cell: only the
// plus-minus map needs both.
std::size_t mirror_axes_tested(pair_kind kind) {
    return kind == pair_kind::pm ? 2 : 1;
}

// Each file's differences of a plain map's cells and their mirror cells.
void pass_mirror_differences(const run_of_cells& run, pair_kind kind,
                             std::array<running_statistics, 2>& differences,
                             const files_of_pass& pass) {
    for (std::size_t axis = 0; axis < mirror_axes_tested(kind); ++axis) {
        const mirror_pairs& pairs = (*run.mirrors)[axis];
        running_statistics& axis_differences = differences[axis];
        if (axis_differences.count == 0) {
            axis_differences = running_statistics(pairs.cell.size());
        }
        for (std::size_t f = 0; f < pass.files; ++f) {
            mirror_differences(pairs, pass.view[f], *run.difference_scratch);
            add_observation(axis_differences, *run.difference_scratch);
        }
    }
}

// The cells' statistics of the run and the integrals' partial sums of the files; the run that
// closes the map completes each integral into its statistics, in file order. Returns whether it
// interleaved the files for their profiles.
bool pass_cells(const statistics_setup& setup, const run_of_cells& run, map_statistics& statistics,
                running_statistics& cells, const files_of_pass& files) {
    cell_pass pass;
    pass.files = files.files;
    pass.first_cell = run.begin;
    pass.count = run.end - run.begin;
    // The first file of the run gives every cell its shift.
    if (cells.count == 0) {
        cells = running_statistics(pass.count);
        std::copy(files.values[0], files.values[0] + pass.count, cells.shift.begin());
    }
    pass.shift = cells.shift.data();
    pass.sum = cells.sum.data();
    pass.squares = cells.squares.data();
    for (std::size_t f = 0; f < pass.files; ++f) {
        pass.values[f] = files.values[f];
        pass.integral[f] = files.carry[f];
    }
    if (setup.request.profiles && files.interleaved != nullptr) {
        pass.interleaved = files.interleaved + 4 * run.offset;
    }
    cells.count += static_cast<long long>(pass.files);
    add_cells(pass);
    if (run.closes) {
        const double map_cells = static_cast<double>(static_cast<std::size_t>(setup.N_x) *
                                                     static_cast<std::size_t>(setup.N_y));
        for (std::size_t f = 0; f < pass.files; ++f) {
            const double* partial = files.carry[f];
            const double integral =
                ((partial[0] + partial[1]) + (partial[2] + partial[3])) / map_cells;
            add_observation(statistics.integral, {&integral, 1});
        }
    }
    return pass.interleaved != nullptr;
}

// Every profile's partial sums of the files over the run's members; the run that closes the map
// completes them into bin means and adds those to the profiles' statistics in file order. Four
// files are read interleaved, one cell of all four in one load.
void pass_profiles(const statistics_setup& setup, const run_of_cells& run,
                   map_statistics& statistics, const files_of_pass& files, bool interleaved) {
    const profile_layouts& whole = layouts_of(setup);
    if (files.interleaved != nullptr && !interleaved) {
        const double* maps[4] = {files.values[0], files.values[1], files.values[2],
                                 files.values[3]};
        interleave_maps(maps, run.end - run.begin, files.interleaved + 4 * run.offset);
    }
    for (const profile_kind kind : profile_kinds) {
        const std::size_t slot = profile_slot(kind);
        const profile_layout& layout = (*run.layouts)[slot];
        const std::size_t at = profile_carry_at(whole, slot);
        if (files.interleaved != nullptr) {
            double* const sums[4] = {files.carry[0] + at, files.carry[1] + at, files.carry[2] + at,
                                     files.carry[3] + at};
            add_interleaved_to_partial_sums(layout, files.interleaved, sums);
        } else {
            for (std::size_t f = 0; f < files.files; ++f) {
                add_to_partial_sums(layout, files.around[f], files.carry[f] + at);
            }
        }
        if (run.closing_bins != nullptr) {
            const std::vector<std::uint32_t>& bins = (*run.closing_bins)[slot];
            running_statistics& closed = (*run.closed_bins)[slot];
            if (closed.count == 0) closed = running_statistics(bins.size());
            std::vector<double>& means = *run.closed_means;
            means.resize(bins.size());
            for (std::size_t f = 0; f < files.files; ++f) {
                for (std::size_t b = 0; b < bins.size(); ++b) {
                    means[b] = mean_of_bin(whole[slot], files.carry[f] + at, bins[b]);
                }
                add_observation(closed, means);
            }
            continue;
        }
        if (!run.closes) continue;
        for (std::size_t f = 0; f < files.files; ++f) {
            bin_means_of(whole[slot], files.carry[f] + at, statistics.bin_means);
            add_profile_observation(statistics.profiles[slot], whole[slot], statistics.bin_means);
        }
    }
}

// One pass of a map's statistics over a run of its cells: the form of every feeding, of the
// whole map at once (one run) or of runs of cells one after the other.
void pass_run(const statistics_setup& setup, const run_of_cells& run, map_statistics& statistics,
              running_statistics& cells, std::array<running_statistics, 2>& differences,
              const files_of_pass& files) {
    if (files.files == 0) return;
    // The first pass takes the memory of the statistics; any pass may be the one that fails.
    allocation_point();
    if (run.opening_bins == nullptr && run.opens) {
        const std::size_t carry = map_carry_size(setup);
        for (std::size_t f = 0; f < files.files; ++f) {
            std::fill(files.carry[f], files.carry[f] + carry, 0.0);
        }
    } else if (run.opening_bins != nullptr) {
        for (std::size_t f = 0; f < files.files; ++f) {
            if (run.opens) std::fill(files.carry[f], files.carry[f] + 4, 0.0);
            if (!setup.request.profiles) continue;
            for (const profile_kind kind : profile_kinds) {
                const std::size_t slot = profile_slot(kind);
                double* sums = files.carry[f] + profile_carry_at(layouts_of(setup), slot);
                for (const std::uint32_t bin : (*run.opening_bins)[slot]) {
                    std::fill(sums + 4 * std::size_t{bin}, sums + 4 * std::size_t{bin} + 4, 0.0);
                }
            }
        }
    }
    if (setup.request.errors && !statistics.map.symmetrised) {
        pass_mirror_differences(run, statistics.map.kind, differences, files);
    }
    const bool interleaved =
        setup.request.errors && pass_cells(setup, run, statistics, cells, files);
    if (setup.request.profiles) pass_profiles(setup, run, statistics, files, interleaved);
}

// The pass over the files that wait, as one run of the whole map.
void pass_waiting_files(const statistics_setup& setup, map_statistics& statistics) {
    const std::size_t files = statistics.waiting_values.size();
    if (files == 0) return;
    const std::size_t cells =
        static_cast<std::size_t>(setup.N_x) * static_cast<std::size_t>(setup.N_y);
    run_of_cells run;
    run.end = cells;
    run.mirrors = &mirrors_of(setup);
    run.difference_scratch = &statistics.difference_scratch;
    const std::size_t carry = map_carry_size(setup);
    if (setup.request.profiles) run.layouts = &layouts_of(setup);
    if (statistics.bin_sums.size() < files * carry) statistics.bin_sums.resize(files * carry);
    files_of_pass pass;
    pass.files = files;
    for (std::size_t f = 0; f < files; ++f) {
        const double* values = statistics.waiting_values[f];
        pass.values[f] = values;
        pass.around[f] = {values, cells};
        pass.view[f] = values;
        pass.carry[f] = statistics.bin_sums.data() + f * carry;
    }
    if (setup.request.profiles && files == most_files_per_pass && !statistics.interleaved.empty()) {
        pass.interleaved = statistics.interleaved.data();
    }
    pass_run(setup, run, statistics, statistics.cells, statistics.mirror_differences, pass);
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

// Whether the next valid file, after files_seen, begins a group other than the one of the files
// before it.
bool starts_group(const statistics_setup& setup, std::size_t files_seen) {
    if (!setup.request.groups || files_seen == 0) return false;
    const file_batches& batches = *setup.batches;
    return batches.group_of_file[batches.valid_files[files_seen]] !=
           batches.group_of_file[batches.valid_files[files_seen - 1]];
}

bool starts_group(const statistics_setup& setup, const map_statistics& statistics) {
    return starts_group(setup, statistics.files_seen);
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

// The runs of cells: where a file's values come from and where its partial sums go.

// The cells of zeros before and after a view and a run's symmetrised cells: the windows of the
// profiles read up to three cells either side of their members, and take no value from them.
constexpr std::size_t statistics_view_pad = 4;
// Where a run's first cell lies in the values its profiles read.
constexpr std::size_t range_offset = 4;

// The place of a kind's plain map among the run's maps (its symmetrised map is three further).
std::size_t map_of_kind(pair_kind kind) {
    for (std::size_t m = 0; m < run_map_choices.size(); ++m) {
        if (run_map_choices[m].kind == kind) return m;
    }
    return 0;
}

// The partial sums a file carries for each kind's two maps, and with batches of both kinds a
// second set for the second batch that may end at one file.
std::size_t batch_ends_per_file(const statistics_setup& setup) {
    return setup.request.groups && setup.request.block_files > 1 ? 2 : 1;
}

double* carry_of(const statistics_setup& setup, double* carry, pair_kind kind, bool symmetrised,
                 std::size_t batch_end) {
    const std::size_t map = 2 * static_cast<std::size_t>(kind) + (symmetrised ? 1 : 0);
    return carry + (batch_end * 2 * pair_kinds.size() + map) * map_carry_size(setup);
}

// The cells [begin, end) of the kind's estimates of a file, at their place in the range's view.
void fill_view(const statistics_range& range, const deferred_estimates& file, double* view) {
    std::size_t at = statistics_view_pad;
    for (const auto& [first, last] : range.spans) {
        deferred_cells(file, range.kind, first, last, view + at);
        at += last - first;
    }
}

// The run's cells of the symmetrised map, from a view of the plain one.
void symmetrise_range(const statistics_setup& setup, const statistics_range& range,
                      const double* view, double* symmetrised) {
    const auto N_y = static_cast<std::size_t>(setup.N_y);
    const std::size_t first_row = range.begin / N_y;
    const std::size_t last_row = (range.end - 1) / N_y;
    for (std::size_t ix = first_row; ix <= last_row; ++ix) {
        const std::size_t mirror =
            (static_cast<std::size_t>(setup.N_x) - ix) % static_cast<std::size_t>(setup.N_x);
        const int from = ix == first_row ? static_cast<int>(range.begin % N_y) : 0;
        const int to = ix == last_row ? static_cast<int>((range.end - 1) % N_y + 1) : setup.N_y;
        // The row's cell 0 in the scratch, which the pad keeps within it.
        double* row = symmetrised + range.symmetrised_pad + ix * N_y - range.begin;
        symmetrise_row_cells(view + range.row_at[ix], view + range.row_at[mirror],
                             static_cast<int>(ix), setup.N_y, from, to, row);
    }
}

// The view index of a cell of the view's rows.
std::uint32_t view_index(const statistics_setup& setup, const statistics_range& range,
                         std::size_t cell) {
    const auto N_y = static_cast<std::size_t>(setup.N_y);
    return static_cast<std::uint32_t>(range.row_at[cell / N_y] + cell % N_y);
}

// The range's members of the profiles and its mirror pairs, made at its first pass, on the
// thread that feeds it.
void make_range_layouts(const statistics_setup& setup, statistics_range& range) {
    const std::size_t cells = range.end - range.begin;
    if (setup.request.profiles) {
        const profile_layouts& whole = layouts_of(setup);
        for (const profile_kind kind : profile_kinds) {
            const std::size_t slot = profile_slot(kind);
            range.layouts[slot] = cells_of_layout(whole[slot], range.begin, range.end, range_offset,
                                                  static_cast<std::uint32_t>(range_offset + cells));
            // The cells of each bin's first and last members.
            const profile_layout& layout = whole[slot];
            std::vector<std::uint32_t> first(layout.bin_count(), 0);
            std::vector<std::uint32_t> last(layout.bin_count(), 0);
            std::vector<bool> seen(layout.bin_count(), false);
            for (const profile_layout::member& member : layout.members) {
                if (!seen[member.bin]) first[member.bin] = member.cell;
                seen[member.bin] = true;
                last[member.bin] = member.cell;
            }
            for (std::uint32_t bin = 0; bin < layout.bin_count(); ++bin) {
                const auto in_range = [&](std::uint32_t cell) {
                    return cell >= range.begin && cell < range.end;
                };
                if (seen[bin] && in_range(first[bin])) range.opening_bins[slot].push_back(bin);
                if ((seen[bin] && in_range(last[bin])) || (!seen[bin] && range.closes)) {
                    range.closing_bins[slot].push_back(bin);
                }
            }
        }
    }
    if (!setup.request.errors || range.symmetrised) return;
    for (std::size_t axis = 0; axis < mirrors_of(setup).size(); ++axis) {
        const mirror_pairs& pairs = mirrors_of(setup)[axis];
        const auto first = std::lower_bound(pairs.cell.begin(), pairs.cell.end(), range.begin);
        const auto last = std::lower_bound(first, pairs.cell.end(), range.end);
        range.first_pair[axis] = static_cast<std::size_t>(first - pairs.cell.begin());
        mirror_pairs& local = range.mirrors[axis];
        for (auto at = first; at != last; ++at) {
            const auto k = static_cast<std::size_t>(at - pairs.cell.begin());
            local.cell.push_back(view_index(setup, range, pairs.cell[k]));
            local.mirror.push_back(view_index(setup, range, pairs.mirror[k]));
        }
        find_mirror_runs(local);
    }
}

// The view's scratch of the passes, made at the first.
void make_range_scratch(const statistics_setup& setup, statistics_range& range) {
    if (!range.views.empty()) return;
    make_range_layouts(setup, range);
    const std::size_t cells = range.end - range.begin;
    const std::size_t places = setup.files_per_pass;
    range.views.assign(places, std::vector<double>(range.view_size, 0.0));
    range.symmetrised_cells.assign(
        places, std::vector<double>(range.symmetrised_pad + cells + statistics_view_pad, 0.0));
    if (setup.request.profiles && places == most_files_per_pass) {
        range.interleaved.assign(interleaved_size(range_offset + cells), 0.0);
    }
}

// One pass of both maps of the range's kind over files whose views are filled.
void pass_range_views(const statistics_setup& setup, run_statistics& statistics,
                      statistics_range& range, std::span<const double* const> views,
                      std::span<double* const> carry, std::size_t batch_end) {
    const std::size_t files = views.size();
    const std::size_t cells = range.end - range.begin;
    run_of_cells run;
    run.begin = range.begin;
    run.end = range.end;
    run.opens = range.opens;
    run.closes = range.closes;
    run.layouts = &range.layouts;
    run.offset = range_offset;
    run.mirrors = &range.mirrors;
    run.difference_scratch = &range.difference_scratch;
    run.opening_bins = &range.opening_bins;
    run.closing_bins = &range.closing_bins;
    run.closed_means = &range.closed_means;
    {
        const bool symmetrised = range.symmetrised;
        run.closed_bins = &range.closed_bins[symmetrised ? 1 : 0];
        files_of_pass pass;
        pass.files = files;
        for (std::size_t f = 0; f < files; ++f) {
            const double* values = views[f] + range.own_at;
            std::size_t around_size = range.view_size - range.own_at + range_offset;
            if (symmetrised) {
                double* own = range.symmetrised_cells[f].data() + range.symmetrised_pad;
                symmetrise_range(setup, range, views[f], range.symmetrised_cells[f].data());
                values = own;
                around_size = cells + statistics_view_pad + range_offset;
            }
            pass.values[f] = values;
            pass.around[f] = {values - range_offset, around_size};
            pass.view[f] = views[f];
            pass.carry[f] = carry_of(setup, carry[f], range.kind, symmetrised, batch_end);
        }
        if (setup.request.profiles && files == most_files_per_pass && !range.interleaved.empty()) {
            pass.interleaved = range.interleaved.data();
        }
        const std::size_t map = symmetrised ? 3 + map_of_kind(range.kind) : map_of_kind(range.kind);
        pass_run(setup, run, statistics.maps[map], range.cells[symmetrised ? 1 : 0],
                 range.mirror_differences, pass);
    }
}

// The batch's mean goes to the statistics as one file would, carrying its partial sums in the
// carry of the file at which the batch ends.
void close_range_batch(const statistics_setup& setup, run_statistics& statistics,
                       statistics_range& range, double* carry, std::size_t batch_end) {
    const double files = static_cast<double>(range.batch_files);
    double* sum = range.batch_sum.data();
    double* mean = range.batch_mean.data();
    for (std::size_t k = 0; k < range.batch_sum.size(); ++k) {
        mean[k] = sum[k] / files;
        sum[k] = 0.0;
    }
    range.batch_files = 0;
    const double* view = mean;
    pass_range_views(setup, statistics, range, {&view, 1}, {&carry, 1}, batch_end);
}

void add_files_to_range_batches(const statistics_setup& setup, run_statistics& statistics,
                                statistics_range& range,
                                std::span<const deferred_estimates* const> files,
                                std::span<double* const> carry) {
    if (range.batch_sum.empty()) {
        range.batch_sum.assign(range.view_size, 0.0);
        range.batch_mean.assign(range.view_size, 0.0);
    }
    for (std::size_t f = 0; f < files.size(); ++f) {
        std::size_t batch_end = 0;
        if (range.batch_files > 0 && starts_group(setup, range.files_seen)) {
            close_range_batch(setup, statistics, range, carry[f], batch_end);
            ++batch_end;
        }
        if ((*files[f])[range.kind]) {
            double* view = range.views[0].data();
            fill_view(range, *files[f], view);
            double* sum = range.batch_sum.data();
            for (std::size_t k = statistics_view_pad; k < range.view_size - statistics_view_pad;
                 ++k) {
                sum[k] = sum[k] + view[k];
            }
        }
        range.batch_files += 1;
        range.files_seen += 1;
        if (setup.request.block_files > 1 && range.batch_files == setup.request.block_files) {
            close_range_batch(setup, statistics, range, carry[f], batch_end);
        }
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

std::vector<std::size_t> statistics_range_ends(std::size_t cells, std::size_t wanted) {
    const std::size_t runs = std::clamp<std::size_t>(wanted, 1, std::max<std::size_t>(cells, 1));
    std::vector<std::size_t> ends{0};
    for (std::size_t r = 1; r < runs; ++r) {
        std::size_t end = cells * r / runs;
        // Whole vectors of four cells where the runs are long enough for it.
        if (cells / runs >= 16) end -= end % 4;
        if (end > ends.back()) ends.push_back(end);
    }
    if (cells > ends.back()) ends.push_back(cells);
    return ends;
}

void cut_statistics(run_statistics& statistics, std::span<const std::size_t> ends) {
    const statistics_setup& setup = statistics.setup;
    const auto N_x = static_cast<std::size_t>(setup.N_x);
    const auto N_y = static_cast<std::size_t>(setup.N_y);
    statistics.ranges.clear();
    for (const map_choice& map : run_map_choices) {
        for (std::size_t r = 0; r + 1 < ends.size(); ++r) {
            statistics_range range;
            range.kind = map.kind;
            range.symmetrised = map.symmetrised;
            range.begin = ends[r];
            range.end = ends[r + 1];
            range.opens = r == 0;
            range.closes = r + 2 == ends.size();
            // The rows of the run and their mirror rows, in order, each run of consecutive rows
            // one span.
            const std::size_t first_row = range.begin / N_y;
            const std::size_t last_row = (range.end - 1) / N_y;
            std::vector<std::size_t> rows;
            for (std::size_t ix = first_row; ix <= last_row; ++ix) {
                rows.push_back(ix);
                rows.push_back((N_x - ix) % N_x);
            }
            std::sort(rows.begin(), rows.end());
            rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
            range.row_at.assign(N_x, 0);
            std::size_t at = statistics_view_pad;
            for (std::size_t k = 0; k < rows.size(); ++k) {
                if (k == 0 || rows[k] != rows[k - 1] + 1) {
                    range.spans.emplace_back(rows[k] * N_y, rows[k] * N_y);
                }
                range.spans.back().second += N_y;
                range.row_at[rows[k]] = at;
                at += N_y;
            }
            range.view_size = at + statistics_view_pad;
            range.own_at = range.row_at[first_row] + range.begin % N_y;
            range.symmetrised_pad = std::max(statistics_view_pad, N_y);
            statistics.ranges.push_back(std::move(range));
        }
    }
}

std::size_t statistics_carry_size(const run_statistics& statistics) {
    const statistics_setup& setup = statistics.setup;
    return batch_ends_per_file(setup) * 2 * pair_kinds.size() * map_carry_size(setup);
}

void add_files_to_range(run_statistics& statistics, std::size_t range_index,
                        std::span<const deferred_estimates* const> files,
                        std::span<double* const> carry) {
    const statistics_setup& setup = statistics.setup;
    if (!setup.request.errors && !setup.request.profiles) return;
    statistics_range& range = statistics.ranges[range_index];
    make_range_scratch(setup, range);
    if (batches_files(setup)) {
        add_files_to_range_batches(setup, statistics, range, files, carry);
        return;
    }
    const std::size_t pass = setup.files_per_pass;
    std::size_t k = 0;
    while (k < files.size()) {
        const std::size_t take = std::min(pass, files.size() - k);
        const double* views[most_files_per_pass] = {};
        for (std::size_t f = 0; f < take; ++f) {
            fill_view(range, *files[k + f], range.views[f].data());
            views[f] = range.views[f].data();
        }
        pass_range_views(setup, statistics, range, {views, take}, carry.subspan(k, take), 0);
        k += take;
    }
}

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
        const auto make_mirrors = [whole] {
            return std::array<mirror_pairs, 2>{mirror_pairs_along(whole, true),
                                               mirror_pairs_along(whole, false)};
        };
        // A pass over every cell of the mesh, as long as the profiles' layouts on a fine mesh:
        // beside the first files' counting too.
        if (layouts_in_background) {
            try {
                setup.mirrors_made = std::async(std::launch::async, make_mirrors).share();
            } catch (const std::system_error&) {
                setup.mirrors = make_mirrors();
            }
        } else {
            setup.mirrors = make_mirrors();
        }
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

const std::array<mirror_pairs, 2>& mirrors_of(const statistics_setup& setup) {
    return setup.mirrors_made.valid() ? setup.mirrors_made.get() : setup.mirrors;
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

// The profiles' statistics of each map from those of the bins its runs closed.
void gather_closed_bins(run_statistics& statistics) {
    const statistics_setup& setup = statistics.setup;
    if (!setup.request.profiles) return;
    for (map_statistics& map : statistics.maps) {
        for (const profile_kind kind : profile_kinds) {
            const std::size_t slot = profile_slot(kind);
            running_statistics whole(layouts_of(setup)[slot].bin_count());
            for (const statistics_range& range : statistics.ranges) {
                if (range.kind != map.map.kind || range.symmetrised != map.map.symmetrised) {
                    continue;
                }
                const running_statistics& closed =
                    range.closed_bins[map.map.symmetrised ? 1 : 0][slot];
                whole.count = closed.count;
                if (closed.count == 0) continue;
                const std::vector<std::uint32_t>& bins = range.closing_bins[slot];
                for (std::size_t b = 0; b < bins.size(); ++b) {
                    whole.shift[bins[b]] = closed.shift[b];
                    whole.sum[bins[b]] = closed.sum[b];
                    whole.squares[bins[b]] = closed.squares[b];
                }
            }
            if (whole.count > 0) map.profiles[slot] = std::move(whole);
        }
    }
}

void finish_files(run_statistics& statistics) {
    const statistics_setup& setup = statistics.setup;
    if (!statistics.ranges.empty() && batches_files(setup)) {
        // A last block shorter than the others is a batch of its own, taken by the runs of each
        // kind in cell order.
        std::vector<double> carry(statistics_carry_size(statistics));
        for (statistics_range& range : statistics.ranges) {
            if (range.batch_files > 0) {
                close_range_batch(setup, statistics, range, carry.data(), 0);
            }
        }
    }
    if (!statistics.ranges.empty()) gather_closed_bins(statistics);
    for (map_statistics& map : statistics.maps) {
        // A last block shorter than the others is a batch of its own.
        if (map.batch_files > 0) close_batch(statistics.setup, map);
        pass_waiting_files(statistics.setup, map);
    }
}

void release_file_scratch(run_statistics& statistics) {
    statistics.setup.zeros = cell_map();
    for (statistics_range& range : statistics.ranges) {
        range.views.clear();
        range.symmetrised_cells.clear();
        std::vector<double>().swap(range.interleaved);
        std::vector<double>().swap(range.batch_sum);
        std::vector<double>().swap(range.batch_mean);
    }
    for (map_statistics& map : statistics.maps) {
        map.waiting_scratch.clear();
        map.batch_sum = cell_map();
        map.batch_mean = cell_map();
        std::vector<double>().swap(map.interleaved);
    }
}

cell_map error_map_of(run_statistics& statistics, std::size_t map) {
    map_statistics& of_map = statistics.maps[map];
    cell_map error;
    error.N_x = statistics.setup.N_x;
    error.N_y = statistics.setup.N_y;
    if (statistics.ranges.empty()) {
        error.cells = take_standard_errors(of_map.cells);
        return error;
    }
    error.cells.resize(static_cast<std::size_t>(error.N_x) * static_cast<std::size_t>(error.N_y));
    for (statistics_range& range : statistics.ranges) {
        if (range.kind != of_map.map.kind || range.symmetrised != of_map.map.symmetrised) {
            continue;
        }
        running_statistics& cells = range.cells[of_map.map.symmetrised ? 1 : 0];
        write_standard_errors(cells, error.cells.data() + range.begin);
        cells = running_statistics();
    }
    return error;
}

run_maps error_maps(run_statistics& statistics) {
    run_maps errors;
    release_file_scratch(statistics);
    for (std::size_t m = 0; m < statistics.maps.size(); ++m) {
        const map_choice map = statistics.maps[m].map;
        (map.symmetrised ? errors.symmetrised : errors.plain)[map.kind] =
            error_map_of(statistics, m);
    }
    return errors;
}

std::vector<asymmetry_test> asymmetry_tests(const run_statistics& statistics) {
    std::vector<asymmetry_test> tests;
    for (std::size_t m = 0; m < statistics.maps.size(); ++m) {
        const map_choice map = statistics.maps[m].map;
        if (map.symmetrised) continue;
        for (std::size_t axis = 0; axis < mirror_axes_tested(map.kind); ++axis) {
            tests.push_back({m, axis});
        }
    }
    return tests;
}

map_asymmetry asymmetry_of(const run_statistics& statistics, asymmetry_test test) {
    const map_statistics& map = statistics.maps[test.map];
    std::vector<const running_statistics*> runs;
    if (statistics.ranges.empty()) runs.push_back(&map.mirror_differences[test.axis]);
    for (const statistics_range& range : statistics.ranges) {
        if (range.kind == map.map.kind && !range.symmetrised) {
            runs.push_back(&range.mirror_differences[test.axis]);
        }
    }
    map_asymmetry asymmetry{map.map, test.axis == 0, largest_asymmetry(runs)};
    if (asymmetry.finding.pairs > 0) {
        const mirror_pairs& pairs = mirrors_of(statistics.setup)[test.axis];
        asymmetry.cell = pairs.cell[asymmetry.finding.pair];
        asymmetry.mirror = pairs.mirror[asymmetry.finding.pair];
    }
    return asymmetry;
}

std::vector<map_asymmetry> asymmetries(const run_statistics& statistics) {
    std::vector<map_asymmetry> found;
    for (const asymmetry_test test : asymmetry_tests(statistics)) {
        found.push_back(asymmetry_of(statistics, test));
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
