// The pair counts of a windowed run: only the pairs that can reach the kept cells are examined,
// found through a periodic grid of bins (cell lists), and each examined pair gets the cell of the
// whole-mesh count (the same normdist and mesh_bin, scalar or SIMD) before the cells outside the
// window are dropped. Every kept cell's count is therefore the whole-mesh run's count of that
// cell, whatever the bins, the units of work and the threads that count them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "counting/pair_blocks.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/mesh_window.hpp"
#include "mesh/pair_kind.hpp"

namespace dislocorr {

// A list's entries grouped by bin (bin by * B_x + bx holds entries [start[b], start[b + 1])),
// with their coordinates as read: the bins are found from the positions reduced into the box,
// the cells from the positions themselves, as the whole-mesh count takes them.
struct binned_list {
    position_columns columns;
    std::vector<std::size_t> start;
};

struct binned_configuration {
    bin_grid grid;
    binned_list plus;
    binned_list minus;
};

// The configuration's lists in the bins of grid. A list with a position that is not finite is
// put whole into bin 0 of a one-bin grid, so that every pair is examined.
binned_configuration bin_configuration(const configuration_columns& columns,
                                       const mesh_geometry& geometry, const bin_grid& grid);

// A unit of work: rows [row_begin, row_end) of the first list of kind (indices into its binned
// columns, all in bin `bin`) against the entries of the neighbouring bins of the second list.
struct window_unit {
    pair_kind kind;
    std::size_t bin;
    std::size_t row_begin;
    std::size_t row_end;
    std::uint64_t examined_pairs;  // rows x the entries of the neighbouring bins
};

// The units of a configuration, kind by kind (pp, pm, mm) and bin by bin, each of about
// pairs_per_unit examined pairs (at least one row, at most 2^32 - 1 pairs).
std::vector<window_unit> window_units(const binned_configuration& binned,
                                      std::uint64_t pairs_per_unit);

// The kept cells' counts of one configuration, cell (r, c) of the block (mesh cell
// (first_x + r, first_y + c)) at r * count_y + c.
struct window_counts {
    per_kind<std::vector<std::uint64_t>> counts;
    std::uint64_t examined_pairs = 0;

    explicit window_counts(std::size_t cells = 0)
        : counts(each_kind(std::vector<std::uint64_t>(cells, 0))) {}
    void add(const window_counts& other);
};

// The rows of a unit against a list of candidate entries: the operands of a window kernel.
struct window_block {
    const double* first_x;
    const double* first_y;
    std::size_t rows;
    const double* second_x;
    const double* second_y;
    std::size_t size;
};

// Adds one to counts[r * count_y + c] for the pairs that fall into kept cell (r, c), and for
// every other pair of the block to one of the window_outside_cells cells from
// counts[window.cell_count()] on (counts of nothing, which may wrap). At most 2^32 - 1 pairs a
// block.
inline constexpr std::size_t window_outside_cells = 8;
using window_kernel = void (*)(const window_block& block, const mesh_geometry& geometry,
                               const mesh_window& window, std::uint32_t* counts);

void count_window_pairs_scalar(const window_block& block, const mesh_geometry& geometry,
                               const mesh_window& window, std::uint32_t* counts);
void count_window_pairs_avx2(const window_block& block, const mesh_geometry& geometry,
                             const mesh_window& window, std::uint32_t* counts);
void count_window_pairs_avx512(const window_block& block, const mesh_geometry& geometry,
                               const mesh_window& window, std::uint32_t* counts);

// The window kernel of the instruction set the whole-mesh count uses.
window_kernel window_kernel_for(kernel_isa isa);

// One thread's counting of units: 32-bit counts of the block (one more cell for the pairs
// outside it), added to 64-bit totals before they could overflow.
class window_counter {
  public:
    window_counter(const mesh_geometry& geometry, const mesh_window& window, window_kernel kernel);

    void count(const binned_configuration& binned, const window_unit& unit);

    // The counts so far, added to totals; the counter starts again from zero.
    void add_to(window_counts& totals);

  private:
    void flush(pair_kind kind);

    mesh_geometry geometry_;
    mesh_window window_;
    window_kernel kernel_;
    per_kind<std::vector<std::uint32_t>> pending_;
    per_kind<std::uint64_t> pending_pairs_{};
    window_counts totals_;
    std::vector<double> candidate_x_;
    std::vector<double> candidate_y_;
};

// All units of a configuration counted on this thread.
window_counts count_window_configuration(const binned_configuration& binned,
                                         const mesh_geometry& geometry, const mesh_window& window);

}  // namespace dislocorr
