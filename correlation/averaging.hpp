// The mean over the files and the integral (mean cell) of a map.
#pragma once

#include "mesh/cell_map.hpp"
#include "mesh/pair_kind.hpp"
#include "mesh/run_maps.hpp"

namespace dislocorr {

// Divides every summed cell by valid_file_count: the mean of the files' estimates.
void average_map(cell_map& sums, int valid_file_count);
void average_maps(per_kind<cell_map>& sums, int valid_file_count);

// The sum of cell / cell_count over the cells, taken column by column (iy outer, ix inner): the
// order of the sum fixes the rounding of the printed integrals.
double integral_of(const cell_map& map);

run_integrals integrals_of(const run_maps& maps);

// The mean of the cells, summed in flat order in four interleaved partial sums, then
// ((s0 + s1) + (s2 + s3)) / cell_count: a file's integral for the statistics over the files, where
// the bits of the summary's order do not matter and the column order would cost a strided pass.
double mean_of_cells(const cell_map& map);

}  // namespace dislocorr
