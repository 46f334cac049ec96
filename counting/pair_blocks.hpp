// A configuration's pairs as blocks of whole rows, the unit that the pair kernel counts and that
// threads and ranks share out: the split depends only on the configuration, and the block counts
// add up, in integers, to the histograms of the whole configuration in any order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/types.hpp"
#include "counting/pair_histogram.hpp"
#include "counting/pair_kernel.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/pair_kind.hpp"

namespace dislocorr {

// A configuration's two lists as sorted columns, the input of every block of its pairs.
struct configuration_columns {
    position_columns plus;
    position_columns minus;
};
configuration_columns sorted_configuration(std::span<const pos2d> plus,
                                           std::span<const pos2d> minus);

// Rows [row_begin, row_end) of one kind: plus-plus and minus-minus skip j == i, plus-minus pairs
// every plus entry with every minus entry.
struct kind_block {
    pair_kind kind;
    std::size_t row_begin;
    std::size_t row_end;
};
pair_block block_of(const configuration_columns& columns, const kind_block& block);

// The most pairs one block may hold, so that its 32-bit counts cannot overflow.
inline constexpr std::uint64_t largest_block_pairs = 0xffffffffu;

// All pairs of a configuration as blocks of whole rows of about pairs_per_block pairs each (at
// least one row, at most largest_block_pairs), kind by kind in the order pp, pm, mm.
std::vector<kind_block> split_configuration(const configuration_columns& columns,
                                            std::uint64_t pairs_per_block);

// The number of pairs of all three kinds.
std::uint64_t configuration_pair_count(const configuration_columns& columns);

// Zero histograms on the mesh, with the list lengths of the configuration.
configuration_histograms empty_histograms(const configuration_columns& columns,
                                          const mesh_geometry& geometry);

// Adds the block's pairs to counts (the kernel's flat 32-bit cells). A list paired with itself is
// counted over whole rows, self pairs included, and then the self pairs are taken back out of
// their one cell (a finite x minus itself is 0, so every self pair falls into the cell of a zero
// separation): one span per row instead of two, with half the tails. The 32-bit cells may wrap
// on the way, and unsigned arithmetic brings them back to the exact count.
void count_block_pairs(const pair_block& block, const mesh_geometry& geometry, pair_kernel kernel,
                       std::uint32_t* counts);

// Counts one block with the kernel into scratch, resized to the mesh and zeroed here.
void count_block_cells(const configuration_columns& columns, const kind_block& block,
                       const mesh_geometry& geometry, pair_kernel kernel,
                       std::vector<std::uint32_t>& scratch);

// count_block_cells, then the counts added to the histogram of the block's kind.
void count_block(const configuration_columns& columns, const kind_block& block,
                 const mesh_geometry& geometry, pair_kernel kernel,
                 std::vector<std::uint32_t>& scratch, configuration_histograms& histograms);

// The three histograms of a configuration, counted on this thread with the selected kernel.
configuration_histograms count_configuration_columns(const configuration_columns& columns,
                                                     const mesh_geometry& geometry);

}  // namespace dislocorr
