/*
 * Counts one contiguous run of a configuration's blocks into fresh histograms and sums such
 * partial histograms. Both block size and run bounds depend on share_count, so shares add up to
 * the whole only if all were counted with the same share_count.
 */
#include "counting/pair_shares.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace dislocorr {
namespace {

// Blocks per share: enough that the shares come out nearly equal although blocks are whole rows.
constexpr std::uint64_t blocks_per_share = 8;

}  // namespace

configuration_histograms count_configuration_share(const configuration_columns& columns,
                                                   std::size_t share, std::size_t share_count,
                                                   const mesh_geometry& geometry) {
    configuration_histograms histograms = empty_histograms(columns, geometry);
    // At least 1, since fewer than 8 * share_count pairs would divide to zero.
    const std::uint64_t pairs_per_block = std::max<std::uint64_t>(
        1, configuration_pair_count(columns) / (blocks_per_share * share_count));
    const std::vector<kind_block> blocks = split_configuration(columns, pairs_per_block);
    const pair_kernel kernel = kernel_for(selected_kernel_isa());
    std::vector<std::uint32_t> scratch;
    // One share's end is the next one's begin, so no block is lost or doubled: 10 blocks in 3
    // shares give [0, 3), [3, 6) and [6, 10).
    for (std::size_t k = blocks.size() * share / share_count;
         k < blocks.size() * (share + 1) / share_count; ++k) {
        count_block(columns, blocks[k], geometry, kernel, scratch, histograms);
    }
    return histograms;
}

void add_share(configuration_histograms& sum, const configuration_histograms& share) {
    for (const pair_kind kind : pair_kinds) {
        add_counts(share.counts[kind].counts, histogram_of(sum, kind));
    }
}

}  // namespace dislocorr
