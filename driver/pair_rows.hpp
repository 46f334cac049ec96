// One share of a configuration's pair counting: the pairs whose first entry lies in a range of
// rows of the first list. The shares 0..share_count-1 of a configuration add up, cell by cell, to
// exactly the histograms of count_configuration_pairs, so one large snapshot can be counted by
// several processes and summed in integers.
#pragma once

#include <cstddef>
#include <span>

#include "common/types.hpp"
#include "correlation/correlation.hpp"

namespace dislocorr {

struct row_range {
    std::size_t begin;
    std::size_t end;
};

// Rows [begin, end) of share `share` of `share_count` equal shares of `row_count` rows.
row_range share_rows(std::size_t row_count, std::size_t share, std::size_t share_count);

// The pairs (first[i], second[j]) for i in rows; with skip_equal_indices the pairs i == j are left
// out, by the index in the whole lists, as when one list is paired with itself.
void count_pair_rows(std::span<const pos2d> first, std::span<const pos2d> second, row_range rows,
                     bool skip_equal_indices, const mesh_geometry& geometry,
                     pair_histogram& histogram);

// Share `share` of `share_count` of the pp, pm and mm histograms: the pp and pm pairs of that
// share of the plus rows, the mm pairs of that share of the minus rows. n_plus and n_minus are
// those of the whole configuration.
configuration_histograms count_configuration_pair_share(std::span<const pos2d> plus,
                                                        std::span<const pos2d> minus,
                                                        std::size_t share, std::size_t share_count,
                                                        const mesh_geometry& geometry);

}  // namespace dislocorr
