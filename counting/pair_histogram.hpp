// Pair counts on the separation mesh: one histogram per kind of pair for one configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <vector>

#include "common/types.hpp"
#include "mesh/cell_map.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/pair_kind.hpp"

namespace dislocorr {

// Pair counts of one kind for one configuration, cell (ix, iy) at ix * N_y + iy as in a
// cell_map. The counts are 64-bit so that no configuration can overflow a cell.
struct pair_histogram {
    int N_x = 0;
    int N_y = 0;
    std::vector<std::uint64_t> counts;

    pair_histogram() = default;
    pair_histogram(int n_x, int n_y)
        : N_x(n_x),
          N_y(n_y),
          counts(static_cast<std::size_t>(n_x) * static_cast<std::size_t>(n_y)) {}

    std::uint64_t& operator()(int ix, int iy) { return counts[cell_index(ix, iy, N_y)]; }
    std::uint64_t operator()(int ix, int iy) const { return counts[cell_index(ix, iy, N_y)]; }
};

// The three histograms of one configuration and the list lengths that normalise them.
struct configuration_histograms {
    per_kind<pair_histogram> counts;
    std::uint64_t n_plus = 0;
    std::uint64_t n_minus = 0;
};

inline pair_histogram& histogram_of(configuration_histograms& histograms, pair_kind kind) {
    return histograms.counts[kind];
}

// Adds the counts of a block (32-bit) or of a share (64-bit) into a histogram of the same shape.
template <std::ranges::contiguous_range Counts>
void add_counts(const Counts& counts, pair_histogram& histogram) {
    for (std::size_t k = 0; k < std::ranges::size(counts); ++k) histogram.counts[k] += counts[k];
}

// The plain pair loop over positions in any order: every ordered pair (first[i], second[j]) added
// by the cell of second[j] - first[i]; with skip_equal_indices the pairs i == j are left out (one
// list paired with itself). The reference that the pair kernels are tested against.
void count_pairs(std::span<const pos2d> first, std::span<const pos2d> second,
                 bool skip_equal_indices, const mesh_geometry& geometry, pair_histogram& histogram);

}  // namespace dislocorr
