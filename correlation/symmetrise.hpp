// Mirror symmetrisation: every cell the mean of itself and its images with the x, the y and both
// separation components reversed.
#pragma once

#include "correlation/run_maps.hpp"

namespace dislocorr {

// Fills each symmetrised map from the averaged plain map of its kind. The mirror of cell k along
// an axis of N cells is N - k; cell 0 (the box edge) is its own. The four values of an inner cell
// are summed as ((M(ix, iy) + M(N_x - ix, N_y - iy)) + M(N_x - ix, iy)) + M(ix, N_y - iy), then
// multiplied by 0.25; that order fixes the bits.
void symmetrise_maps(run_maps& maps);

// Fills out (of M's extents) with the symmetrised copy of M, by the rule above.
void symmetrise_map(const cell_map& M, cell_map& out);

}  // namespace dislocorr
