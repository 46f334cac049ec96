// Mirror symmetrisation: every cell the mean of itself and its images with the x, the y and both
// separation components reversed.
#pragma once

#include "counting/pair_kernel.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/mesh_window.hpp"
#include "mesh/run_maps.hpp"

namespace dislocorr {

// The symmetrised value of a cell off both zero lines from its four values: the cell, its image
// with both components reversed, with x reversed, with y reversed, summed in that order and
// multiplied by 0.25. That order fixes the bits; every symmetrised cell of the run is made here
// or by a vector loop that does the same operations in the same order.
inline double mirror_mean(double cell, double both_reversed, double x_reversed, double y_reversed) {
    return 0.25 * (((cell + both_reversed) + x_reversed) + y_reversed);
}

// The symmetrised value of a cell on one zero line (ix = 0 or iy = 0, not both): the mean of
// the cell and its one distinct image.
inline double mirror_mean(double cell, double image) {
    return 0.5 * (cell + image);
}

// Fills each symmetrised map from the averaged plain map of its kind. The mirror of cell k along
// an axis of N cells is N - k; cell 0 (the box edge) is its own, so cell (0, 0) stays as it is,
// the others of row 0 and column 0 take the two-value mirror_mean and every other cell the
// four-value one.
void symmetrise_maps(run_maps& maps);

// Fills out (of M's extents) with the symmetrised copy of M, by the rule above. The rows run four
// cells a vector where the run's kernel (selected_kernel_isa) is AVX2 or wider, else one cell at a
// time; the bits are the same. The form with a kernel runs that one's loop, which the processor
// must support.
void symmetrise_map(const cell_map& M, cell_map& out);
void symmetrise_map(const cell_map& M, cell_map& out, kernel_isa isa);

// The cells [from, end) of row ix of the symmetrised map of a whole mesh with rows of N_y cells,
// into result (indexed as the row), from the plain map's row ix and its mirror row
// (N_x - ix) % N_x: the bits symmetrise_map writes there, for a run of cells whose images lie
// elsewhere.
void symmetrise_row_cells(const double* row, const double* mirror_row, int ix, int N_y, int from,
                          int end, double* result);

// The same rule on the kept block of a window (M and out of the block's extents): every cell
// takes the values of its mirror cells N - k of the whole mesh, which the block holds, in the
// order above, so each kept cell has the bits of the same cell of the whole-mesh map.
void symmetrise_window_map(const cell_map& M, cell_map& out, const mesh_window& window,
                           const mesh_geometry& geometry);
void symmetrise_window_map(const cell_map& M, cell_map& out, const mesh_window& window,
                           const mesh_geometry& geometry, kernel_isa isa);
void symmetrise_window_maps(run_maps& maps, const mesh_window& window,
                            const mesh_geometry& geometry);

}  // namespace dislocorr
