// One share of a configuration's pair counting, for counting one large snapshot in several
// processes: the configuration's blocks of whole rows (split_configuration) dealt out in equal
// contiguous runs. The split depends only on the configuration, so every process that reads the
// file finds the same blocks, and the shares 0..share_count-1 add up, cell by cell and in
// integers, to exactly the histograms of the whole configuration.
#pragma once

#include <cstddef>

#include "counting/pair_blocks.hpp"
#include "counting/pair_histogram.hpp"
#include "mesh/mesh_geometry.hpp"

namespace dislocorr {

configuration_histograms count_configuration_share(const configuration_columns& columns,
                                                   std::size_t share, std::size_t share_count,
                                                   const mesh_geometry& geometry);

// Adds the counts of one share into the sum of the shares before it.
void add_share(configuration_histograms& sum, const configuration_histograms& share);

}  // namespace dislocorr
