// The pair counts of a block whose pairs reach few cells of the mesh: the cells they reach and
// the pairs in each, found and cleared in proportion to the pairs rather than to the mesh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "counting/pair_kernel.hpp"
#include "mesh/mesh_geometry.hpp"

namespace dislocorr {

// One kind's counts of a configuration: every cell with at least one pair, in ascending order,
// and its number of pairs. Every other cell holds none.
struct sparse_counts {
    std::vector<std::uint32_t> cells;
    std::vector<std::uint32_t> counts;

    bool operator==(const sparse_counts&) const = default;
};

// Whether a block of `pairs` pairs on a mesh of `cells` cells is counted sparsely: where the
// pairs are few beside the cells, a pass over every cell (clearing, estimating, adding) costs
// more than the pairs themselves.
bool counts_sparsely(std::uint64_t pairs, std::size_t cells);

// The counts of the block's pairs, with the cells of the kernel `isa` (the same as the counts
// the kernel would give). The block holds at most largest_block_pairs pairs.
sparse_counts count_block_sparsely(const pair_block& block, const mesh_geometry& geometry,
                                   kernel_isa isa);

// The same into taken, whose contents are replaced and whose memory is reused: for a thread that
// counts file after file into the buffers of files it has added.
void count_block_sparsely(const pair_block& block, const mesh_geometry& geometry, kernel_isa isa,
                          sparse_counts& taken);

}  // namespace dislocorr
