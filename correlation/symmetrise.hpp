// Mirror symmetrisation: every cell the mean of itself and its images with the x, the y and both
// separation components reversed.
#pragma once

#include "mesh/mesh_geometry.hpp"
#include "mesh/mesh_window.hpp"
#include "mesh/run_maps.hpp"

namespace dislocorr {

// Fills each symmetrised map from the averaged plain map of its kind. The mirror of cell k along
// an axis of N cells is N - k; cell 0 (the box edge) is its own. The four values of an inner cell
// are summed as ((M(ix, iy) + M(N_x - ix, N_y - iy)) + M(N_x - ix, iy)) + M(ix, N_y - iy), then
// multiplied by 0.25; that order fixes the bits.
void symmetrise_maps(run_maps& maps);

// Fills out (of M's extents) with the symmetrised copy of M, by the rule above.
void symmetrise_map(const cell_map& M, cell_map& out);

// The same rule on the kept block of a window (M and out of the block's extents): every cell
// takes the values of its mirror cells N - k of the whole mesh, which the block holds, in the
// order above, so each kept cell has the bits of the same cell of the whole-mesh map.
void symmetrise_window_map(const cell_map& M, cell_map& out, const mesh_window& window,
                           const mesh_geometry& geometry);
void symmetrise_window_maps(run_maps& maps, const mesh_window& window,
                            const mesh_geometry& geometry);

}  // namespace dislocorr
