/*
 * Bins the difference of every pair directly in a double loop, without sorting or 32-bit cells.
 */
#include "counting/pair_histogram.hpp"

#include "mesh/binning.hpp"

namespace dislocorr {

void count_pairs(std::span<const pos2d> first, std::span<const pos2d> second,
                 bool skip_equal_indices, const mesh_geometry& g, pair_histogram& histogram) {
    for (std::size_t i = 0; i < first.size(); ++i) {
        const pos2d a = first[i];
        for (std::size_t j = 0; j < second.size(); ++j) {
            // Compares indices, not positions: two coincident entries still count, once in each
            // order.
            if (skip_equal_indices && j == i) continue;
            const int ix = mesh_cell(second[j].x - a.x, g.x);
            const int iy = mesh_cell(second[j].y - a.y, g.y);
            ++histogram(ix, iy);
        }
    }
}

}  // namespace dislocorr
