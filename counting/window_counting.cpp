/*
 * Counts pairs by the mesh cell of their displacement, keeping only the cells of a window, and
 * examines just the pairs whose entries lie in the same or neighbouring bins. The entries are
 * first grouped by their periodic position, then the occupied bins are cut into units of rows,
 * which a window_counter counts one after another. A unit holds indices into the binned lists, so
 * it must be counted with the same binned_configuration it was made from. Counts gather in 32-bit
 * cells and move to 64-bit totals before they can overflow, so a counter's result is complete only
 * after add_to.
 */
#include "counting/window_counting.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "mesh/binning.hpp"

namespace dislocorr {
namespace {

// The bin of a coordinate along an axis: the position reduced into [0, L) (fmod is exact, the
// shift of a negative remainder by L rounds at most to L, which the clamp keeps in the last bin).
// Alike in type by their meaning: a position, the box length and the bins along one axis.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
int bin_along(double position, double L, double width, int bins) {
    // Returns before any arithmetic, so with a single bin even an infinite or NaN position has a
    // valid bin.
    if (bins == 1) return 0;
    double reduced = std::fmod(position, L);
    if (reduced < 0.0) reduced += L;
    const double q = reduced / width;
    // Written as a negation so that NaN also ends here and is never converted to int. With L = 1
    // and 4 bins of width 0.25, position -0.1 reduces to 0.9, q is 3.6 and the bin is 3.
    if (!(q < static_cast<double>(bins))) return bins - 1;
    return q > 0.0 ? static_cast<int>(q) : 0;
}

bool all_finite(const position_columns& columns) {
    for (std::size_t k = 0; k < columns.size(); ++k) {
        if (!std::isfinite(columns.x[k]) || !std::isfinite(columns.y[k])) return false;
    }
    return true;
}

// The entries of columns grouped by bin, in their order within each bin (a counting sort).
binned_list binned_list_of(const position_columns& columns, const mesh_geometry& g,
                           const bin_grid& grid) {
    const std::size_t bins = grid.bin_count();
    const std::size_t n = columns.size();
    std::vector<std::uint32_t> bin_of(n);
    binned_list list;
    // Sizes are counted one place late, so that the running sum leaves start[b] at the first entry
    // of bin b and start[bins] at n: bins of 2, 0 and 3 entries give 0, 2, 0, 3 and then 0, 2, 2,
    // 5.
    list.start.assign(bins + 1, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const int bx = bin_along(columns.x[k], g.x.L, grid.width_x, grid.B_x);
        const int by = bin_along(columns.y[k], g.y.L, grid.width_y, grid.B_y);
        bin_of[k] = static_cast<std::uint32_t>(by) * static_cast<std::uint32_t>(grid.B_x) +
                    static_cast<std::uint32_t>(bx);
        ++list.start[bin_of[k] + 1];
    }
    for (std::size_t b = 0; b < bins; ++b) list.start[b + 1] += list.start[b];
    // The cursors are a copy because placing the entries advances them, while start has to keep
    // the bins' bounds.
    std::vector<std::size_t> next(list.start.begin(), list.start.end() - 1);
    list.columns.x.resize(n);
    list.columns.y.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t to = next[bin_of[k]]++;
        list.columns.x[to] = columns.x[k];
        list.columns.y[to] = columns.y[k];
    }
    return list;
}

// The bins [begin, end) of an axis around bin b: the bin and its two periodic neighbours, as one
// or two runs of consecutive bins, each bin once.
struct bin_run {
    int begin;
    int end;
};
// Needs 1 bin or at least 3: with 2, both neighbours are the same bin, which would be listed twice
// and its pairs counted twice. At the edges the wrapped neighbour is a run of its own: of 5 bins,
// bin 0 gives [0, 2) and [4, 5), bin 4 gives [0, 1) and [3, 5).
int neighbour_runs(int b, int bins, std::array<bin_run, 2>& runs) {
    if (bins == 1) {
        runs[0] = {0, 1};
        return 1;
    }
    if (b == 0) {
        runs[0] = {0, 2};
        runs[1] = {bins - 1, bins};
        return 2;
    }
    if (b == bins - 1) {
        runs[0] = {0, 1};
        runs[1] = {bins - 2, bins};
        return 2;
    }
    runs[0] = {b - 1, b + 2};
    return 1;
}

// The rows along y around bin b: the bin and its neighbours, each once.
int neighbour_rows(int b, int bins, std::array<int, 3>& rows) {
    if (bins == 1) {
        rows[0] = 0;
        return 1;
    }
    rows[0] = b == 0 ? bins - 1 : b - 1;
    rows[1] = b;
    rows[2] = b == bins - 1 ? 0 : b + 1;
    return 3;
}

// Calls take(first_entry, end_entry) for every run of entries of the second list in the
// neighbouring bins of bin.
template <typename Take>
void for_each_neighbour_run(const bin_grid& grid, const binned_list& second, std::size_t bin,
                            Take take) {
    const int bx = static_cast<int>(bin % static_cast<std::size_t>(grid.B_x));
    const int by = static_cast<int>(bin / static_cast<std::size_t>(grid.B_x));
    std::array<bin_run, 2> runs{};
    std::array<int, 3> rows{};
    const int run_count = neighbour_runs(bx, grid.B_x, runs);
    const int row_count = neighbour_rows(by, grid.B_y, rows);
    for (int r = 0; r < row_count; ++r) {
        // Bins are numbered along x first, so consecutive bins of a row hold consecutive entries
        // and a whole run needs only its first bin's start and its last bin's end.
        const std::size_t row_start =
            static_cast<std::size_t>(rows[r]) * static_cast<std::size_t>(grid.B_x);
        for (int k = 0; k < run_count; ++k) {
            take(second.start[row_start + static_cast<std::size_t>(runs[k].begin)],
                 second.start[row_start + static_cast<std::size_t>(runs[k].end)]);
        }
    }
}

// Together with second_of this fixes the order of a pair: pp and mm take one list twice, pm takes
// plus first and minus second, and the displacement is second minus first.
const binned_list& first_of(const binned_configuration& binned, pair_kind kind) {
    return kind == pair_kind::mm ? binned.minus : binned.plus;
}

const binned_list& second_of(const binned_configuration& binned, pair_kind kind) {
    return kind == pair_kind::pp ? binned.plus : binned.minus;
}

// The kept cell of mesh cell (ix, iy), or window.cell_count() outside the block.
std::size_t kept_cell(int ix, int iy, const mesh_window& w) {
    // A cell before the window gives a negative difference, which becomes a huge unsigned value,
    // so one comparison tests both ends: with first 5 and count 3, ix = 4 is outside and ix = 7
    // gives rx = 2.
    const auto rx = static_cast<unsigned>(ix - w.x.first);
    const auto ry = static_cast<unsigned>(iy - w.y.first);
    if (rx >= static_cast<unsigned>(w.x.count) || ry >= static_cast<unsigned>(w.y.count)) {
        return w.cell_count();
    }
    return static_cast<std::size_t>(rx) * static_cast<std::size_t>(w.y.count) + ry;
}

std::size_t kept_cell_of(double dx, double dy, const mesh_geometry& g, const mesh_window& w) {
    const int ix = mesh_cell(dx, g.x);
    const int iy = mesh_cell(dy, g.y);
    return kept_cell(ix, iy, w);
}

// The largest 32-bit value: even if all of this many pairs fall into one cell, its count does not
// wrap.
constexpr std::uint64_t largest_unit_pairs = 0xffffffffu;

}  // namespace

binned_configuration bin_configuration(const configuration_columns& columns,
                                       const mesh_geometry& geometry, const bin_grid& grid) {
    binned_configuration binned;
    binned.grid = grid;
    // A non-finite coordinate has no position to bin by, and its entry would meet only the
    // neighbours of an arbitrary bin. With one bin on each axis, every pair is examined instead.
    // The grid in the result may thus differ from the one passed in, and later steps must use
    // binned.grid.
    if (!all_finite(columns.plus) || !all_finite(columns.minus)) {
        binned.grid.B_x = 1;
        binned.grid.B_y = 1;
        binned.grid.width_x = geometry.x.L;
        binned.grid.width_y = geometry.y.L;
    }
    binned.plus = binned_list_of(columns.plus, geometry, binned.grid);
    binned.minus = binned_list_of(columns.minus, geometry, binned.grid);
    return binned;
}

// Bins without entries or without candidates give no unit. examined_pairs is the number of pairs
// the kernel visits, including self pairs and those that land outside the window.
std::vector<window_unit> window_units(const binned_configuration& binned,
                                      std::uint64_t pairs_per_unit) {
    std::vector<window_unit> units;
    const std::size_t bins = binned.grid.bin_count();
    for (const pair_kind kind : pair_kinds) {
        const binned_list& first = first_of(binned, kind);
        const binned_list& second = second_of(binned, kind);
        if (first.columns.size() == 0 || second.columns.size() == 0) continue;
        for (std::size_t bin = 0; bin < bins; ++bin) {
            const std::size_t begin = first.start[bin];
            const std::size_t end = first.start[bin + 1];
            if (begin == end) continue;
            std::uint64_t candidates = 0;
            for_each_neighbour_run(binned.grid, second, bin, [&](std::size_t from, std::size_t to) {
                candidates += to - from;
            });
            if (candidates == 0) continue;
            const std::uint64_t limit = std::min(pairs_per_unit, largest_unit_pairs);
            // All rows of a bin share the same candidates, so a unit's cost is rows times
            // candidates. With a limit of 1000 and 300 candidates, a unit takes 3 rows, and a bin
            // of 7 rows becomes units of 900, 900 and 300 pairs. A row is never split, so one with
            // more candidates than the limit still forms a unit.
            const std::size_t rows_per_unit =
                static_cast<std::size_t>(std::max<std::uint64_t>(1, limit / candidates));
            for (std::size_t row = begin; row < end; row += rows_per_unit) {
                const std::size_t row_end = std::min(end, row + rows_per_unit);
                units.push_back({kind, bin, row, row_end, (row_end - row) * candidates});
            }
        }
    }
    return units;
}

// Both sides must be for windows with equally many cells, because the loop runs over this object's
// size.
void window_counts::add(const window_counts& other) {
    for (const pair_kind kind : pair_kinds) {
        std::vector<std::uint64_t>& into = counts[kind];
        const std::vector<std::uint64_t>& from = other.counts[kind];
        for (std::size_t k = 0; k < into.size(); ++k) into[k] += from[k];
    }
    examined_pairs += other.examined_pairs;
}

// Adds to counts without clearing it. A pair outside the window is counted at index
// window.cell_count(), so counts needs room past the kept cells.
void count_window_pairs_scalar(const window_block& block, const mesh_geometry& g,
                               const mesh_window& window, std::uint32_t* counts) {
    for (std::size_t i = 0; i < block.rows; ++i) {
        const double ax = block.first_x[i];
        const double ay = block.first_y[i];
        for (std::size_t j = 0; j < block.size; ++j) {
            ++counts[kept_cell_of(block.second_x[j] - ax, block.second_y[j] - ay, g, window)];
        }
    }
}

window_kernel window_kernel_for(kernel_isa isa) {
    switch (isa) {
        case kernel_isa::avx2:
            return &count_window_pairs_avx2;
        case kernel_isa::avx512:
            return &count_window_pairs_avx512;
        case kernel_isa::scalar:
            break;
    }
    // Also the fallback for a value that no case names.
    return &count_window_pairs_scalar;
}

window_counter::window_counter(const mesh_geometry& geometry, const mesh_window& window,
                               window_kernel kernel)
    : geometry_(geometry),
      window_(window),
      kernel_(kernel),
      pending_(
          each_kind(std::vector<std::uint32_t>(window.cell_count() + window_outside_cells, 0))),
      totals_(window.cell_count()) {}

void window_counter::flush(pair_kind kind) {
    std::vector<std::uint32_t>& pending = pending_[kind];
    std::vector<std::uint64_t>& total = totals_.counts[kind];
    // Runs over the kept cells only; what the kernels counted past them is dropped by the fill
    // below.
    for (std::size_t k = 0; k < total.size(); ++k) total[k] += pending[k];
    std::fill(pending.begin(), pending.end(), 0u);
    pending_pairs_[kind] = 0;
}

void window_counter::count(const binned_configuration& binned, const window_unit& unit) {
    const pair_kind kind = unit.kind;
    // Has to come before the kernel runs, as the pending pairs bound every 32-bit cell. With
    // 4,000,000,000 pending, a unit of 500,000,000 would pass 4,294,967,295, so the old counts
    // move out first and 500,000,000 remain pending.
    if (pending_pairs_[kind] + unit.examined_pairs > largest_unit_pairs) flush(kind);
    pending_pairs_[kind] += unit.examined_pairs;
    totals_.examined_pairs += unit.examined_pairs;

    const binned_list& first = first_of(binned, kind);
    const binned_list& second = second_of(binned, kind);
    candidate_x_.clear();
    candidate_y_.clear();
    // Copies the candidates into one contiguous array for the kernel. These are the runs
    // window_units summed, so rows times candidates equals the unit's examined_pairs. Clearing
    // keeps the buffers' memory for the next unit.
    for_each_neighbour_run(binned.grid, second, unit.bin, [&](std::size_t from, std::size_t to) {
        const auto begin = static_cast<std::ptrdiff_t>(from);
        const auto end = static_cast<std::ptrdiff_t>(to);
        candidate_x_.insert(candidate_x_.end(), second.columns.x.begin() + begin,
                            second.columns.x.begin() + end);
        candidate_y_.insert(candidate_y_.end(), second.columns.y.begin() + begin,
                            second.columns.y.begin() + end);
    });
    std::uint32_t* counts = pending_[kind].data();
    const window_block block{first.columns.x.data() + unit.row_begin,
                             first.columns.y.data() + unit.row_begin,
                             unit.row_end - unit.row_begin,
                             candidate_x_.data(),
                             candidate_y_.data(),
                             candidate_x_.size()};
    kernel_(block, geometry_, window_, counts);
    // A list paired with itself: the bin's own entries are among the candidates once, so every
    // row met itself once; those pairs are taken back out of the cell they were counted in (the
    // 32-bit cells may wrap on the way, and come back to the exact count).
    if (kind != pair_kind::pm) {
        for (std::size_t i = unit.row_begin; i < unit.row_end; ++i) {
            const double x = first.columns.x[i];
            const double y = first.columns.y[i];
            // Takes x - x rather than 0 because an infinite coordinate gives NaN here, just as it
            // does when the scalar kernel subtracts the entry from itself.
            --counts[kept_cell_of(x - x, y - y, geometry_, window_)];
        }
    }
}

// Starting afresh afterwards lets the counter be used again without adding the same counts twice.
// The totals passed in must have this window's number of cells.
void window_counter::add_to(window_counts& totals) {
    for (const pair_kind kind : pair_kinds) flush(kind);
    totals.add(totals_);
    totals_ = window_counts(window_.cell_count());
}

window_counts count_window_configuration(const binned_configuration& binned,
                                         const mesh_geometry& geometry, const mesh_window& window) {
    window_counter counter(geometry, window, window_kernel_for(selected_kernel_isa()));
    // Everything runs in one counter, so units are made as large as the 32-bit cells allow, which
    // copies each bin's candidates as seldom as possible.
    for (const window_unit& unit : window_units(binned, largest_unit_pairs)) {
        counter.count(binned, unit);
    }
    window_counts totals(window.cell_count());
    counter.add_to(totals);
    return totals;
}

}  // namespace dislocorr
