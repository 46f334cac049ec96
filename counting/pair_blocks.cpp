/*
 * Cuts a configuration's ordered pairs into runs of rows, counts each run into 32-bit scratch
 * cells and adds those cells to 64-bit histograms. split_configuration decides the row ranges,
 * block_of turns a kind and a range into pointers to two lists, and count_block_pairs hands the
 * result to the kernel. A pair_block only points into the configuration's columns, so these must
 * outlive it. One scratch vector serves block after block, so callers that count at the same time
 * need one each.
 */
#include "counting/pair_blocks.hpp"

#include <algorithm>
#include <cmath>

#include "mesh/binning.hpp"

namespace dislocorr {

namespace {

// The plain baseline of the benchmarks counts the pairs in file order, as the loop was first
// written; the counts are the same either way.
position_columns columns_in_counting_order(std::span<const pos2d> positions) {
#ifdef DISLOCORR_FORCE_SCALAR_KERNEL
    position_columns columns;
    for (const pos2d& p : positions) {
        columns.x.push_back(p.x);
        columns.y.push_back(p.y);
    }
    return columns;
#else
    return sorted_columns(positions);
#endif
}

}  // namespace

configuration_columns sorted_configuration(std::span<const pos2d> plus,
                                           std::span<const pos2d> minus) {
    return {columns_in_counting_order(plus), columns_in_counting_order(minus)};
}

pair_block block_of(const configuration_columns& columns, const kind_block& block) {
    // Rows come from the first list and partners from the second, so a pm block's range indexes
    // the plus list. Only a list paired with itself sets the skip flag.
    switch (block.kind) {
        case pair_kind::pm:
            return {&columns.plus, &columns.minus, block.row_begin, block.row_end, false};
        case pair_kind::mm:
            return {&columns.minus, &columns.minus, block.row_begin, block.row_end, true};
        case pair_kind::pp:
            break;
    }
    return {&columns.plus, &columns.plus, block.row_begin, block.row_end, true};
}

namespace {

pair_block whole_kind(const configuration_columns& columns, pair_kind kind) {
    // A block of no rows is built first, just to learn which list supplies the rows of this kind.
    const std::size_t rows = block_of(columns, {kind, 0, 0}).first->size();
    return block_of(columns, {kind, 0, rows});
}

}  // namespace

std::vector<kind_block> split_configuration(const configuration_columns& columns,
                                            std::uint64_t pairs_per_block) {
    std::vector<kind_block> blocks;
    for (const pair_kind kind : pair_kinds) {
        const pair_block whole = whole_kind(columns, kind);
        const std::size_t rows = whole.row_end;
        // Leaves out kinds without pairs, such as pp with a single plus entry. It also keeps an
        // empty list away from the subtraction below, where size() - 1 would wrap.
        if (whole.pair_count() == 0) continue;
        const std::uint64_t per_row =
            std::max<std::uint64_t>(1, whole.second->size() - (whole.skip_equal_indices ? 1 : 0));
        // Whole rows per block, at least one, and never more pairs than a 32-bit cell can count.
        const std::uint64_t limit = std::min<std::uint64_t>(pairs_per_block, largest_block_pairs);
        // With 301 plus entries a pp row has 300 pairs. A request for 4000 pairs gives 4000 / 300
        // = 13 rows per block, hence 24 blocks, the last with 2 rows; a request for 100 gives 0,
        // raised to 1 so that the loop below advances.
        const std::size_t rows_per_block =
            static_cast<std::size_t>(std::max<std::uint64_t>(1, limit / per_row));
        for (std::size_t begin = 0; begin < rows; begin += rows_per_block) {
            blocks.push_back({kind, begin, std::min(rows, begin + rows_per_block)});
        }
    }
    return blocks;
}

std::uint64_t configuration_pair_count(const configuration_columns& columns) {
    std::uint64_t total = 0;
    // Ordered pairs: 3 plus and 3 minus entries give 6 + 9 + 6 = 21.
    for (const pair_kind kind : pair_kinds) total += whole_kind(columns, kind).pair_count();
    return total;
}

configuration_histograms empty_histograms(const configuration_columns& columns,
                                          const mesh_geometry& geometry) {
    // The list lengths are set here once; count_block changes only the counts.
    return {each_kind(pair_histogram(geometry.x.N, geometry.y.N)), columns.plus.size(),
            columns.minus.size()};
}

namespace {

bool rows_are_finite(const pair_block& block) {
    for (std::size_t i = block.row_begin; i < block.row_end; ++i) {
        // An infinity or NaN minus itself is NaN, not 0, so its self pair could not be taken back
        // out of the zero cell. The block's own rows suffice, since every self pair has its row
        // among them.
        if (!std::isfinite(block.first->x[i]) || !std::isfinite(block.first->y[i])) return false;
    }
    return true;
}

std::size_t zero_separation_cell(const mesh_geometry& g) {
    // Asks the same mesh_cell that bins the pairs, so the correction follows wherever the binning
    // puts a zero separation.
    const int ix = mesh_cell(0.0, g.x);
    const int iy = mesh_cell(0.0, g.y);
    return static_cast<std::size_t>(ix) * static_cast<std::size_t>(g.y.N) +
           static_cast<std::size_t>(iy);
}

}  // namespace

void count_block_pairs(const pair_block& block, const mesh_geometry& geometry, pair_kernel kernel,
                       std::uint32_t* counts) {
#ifdef DISLOCORR_FORCE_SCALAR_KERNEL
    // The plain baseline skips the self pairs as the loop was first written.
    constexpr bool whole_rows_first = false;
#else
    constexpr bool whole_rows_first = true;
#endif
    // Plus-minus blocks have no self pairs to remove, and blocks with a non-finite row rely on the
    // kernel's own skip.
    if (!whole_rows_first || !block.skip_equal_indices || !rows_are_finite(block)) {
        kernel(block, geometry, counts);
        return;
    }
    pair_block whole_rows = block;
    whole_rows.skip_equal_indices = false;
    kernel(whole_rows, geometry, counts);
    // One self pair per row. On a mesh of one cell, 65536 entries paired with themselves make 2^32
    // pairs and wrap the cell to 0; subtracting 65536 wraps it back to 4294901760, which is 65536
    // * 65535.
    counts[zero_separation_cell(geometry)] -=
        static_cast<std::uint32_t>(block.row_end - block.row_begin);
}

void count_block_cells(const configuration_columns& columns, const kind_block& block,
                       const mesh_geometry& geometry, pair_kernel kernel,
                       std::vector<std::uint32_t>& scratch) {
    // The kernel adds to what it finds, so counts left from the previous block would be counted
    // again.
    scratch.assign(static_cast<std::size_t>(geometry.x.N) * static_cast<std::size_t>(geometry.y.N),
                   0);
    count_block_pairs(block_of(columns, block), geometry, kernel, scratch.data());
}

void count_block(const configuration_columns& columns, const kind_block& block,
                 const mesh_geometry& geometry, pair_kernel kernel,
                 std::vector<std::uint32_t>& scratch, configuration_histograms& histograms) {
    count_block_cells(columns, block, geometry, kernel, scratch);
    add_counts(scratch, histogram_of(histograms, block.kind));
}

configuration_histograms count_configuration_columns(const configuration_columns& columns,
                                                     const mesh_geometry& geometry) {
    configuration_histograms histograms = empty_histograms(columns, geometry);
    const pair_kernel kernel = kernel_for(selected_kernel_isa());
    std::vector<std::uint32_t> scratch;
    // The largest blocks allowed, because every block costs one zeroing and one adding pass over
    // the whole mesh.
    for (const kind_block& block : split_configuration(columns, largest_block_pairs)) {
        count_block(columns, block, geometry, kernel, scratch, histograms);
    }
    return histograms;
}

}  // namespace dislocorr
