#include "counting/sparse_counts.hpp"

#include <algorithm>
#include <bit>
#include <span>
#include <utility>

#include "common/thread_scratch.hpp"
#include "mesh/binning.hpp"
#include "mesh/cell_map.hpp"

namespace dislocorr {

bool counts_sparsely(std::uint64_t pairs, std::size_t cells) {
    // A sparse pair costs some twenty times a dense cell (its cell written out, sorted, and
    // later estimated and added on its own, its sum's cache line fetched for it), so a file is
    // counted sparsely only where its pairs are far fewer than the mesh's cells; below one pair
    // for 32 cells the sparse path is at least as fast on every mesh.
    constexpr std::uint64_t cells_per_pair = 32;
    return pairs <= static_cast<std::uint64_t>(cells) / cells_per_pair;
}

namespace {

// Per thread: the cells of a block's pairs, the buffer they are sorted through, and the counts
// of the sort's digits. The pairs are few beside the cells, so sorting their cells touches only
// memory in proportion to them, where counting into a histogram of the mesh would scatter over
// all of it.
struct pair_cell_buffers {
    std::vector<std::uint32_t> cells;
    std::vector<std::uint32_t> sorted;
    std::vector<std::uint32_t> digit_counts;
};

std::uint32_t cell_of(double dx, double dy, const mesh_geometry& g) {
    const int ix = mesh_cell(dx, g.x);
    const int iy = mesh_cell(dy, g.y);
    return static_cast<std::uint32_t>(cell_index(ix, iy, g.y.N));
}

void scalar_pair_cells(const pair_block& block, const mesh_geometry& g,
                       std::vector<std::uint32_t>& out) {
    out.clear();
    const std::size_t n = block.second->size();
    const double* second_x = block.second->x.data();
    const double* second_y = block.second->y.data();
    for (std::size_t i = block.row_begin; i < block.row_end; ++i) {
        const double ax = block.first->x[i];
        const double ay = block.first->y[i];
        for (std::size_t j = 0; j < n; ++j) {
            if (block.skip_equal_indices && j == i) continue;
            out.push_back(cell_of(second_x[j] - ax, second_y[j] - ay, g));
        }
    }
}

// The SIMD kernels' cells of a block's whole rows hold the self pairs j == i, which a list paired
// with itself leaves out: each becomes left_out, a value past every cell, which sorts last.
void mark_self_pairs(const pair_block& block, std::uint32_t left_out, std::uint32_t* cells) {
    const std::size_t n = block.second->size();
    for (std::size_t i = block.row_begin; i < block.row_end; ++i) {
        cells[(i - block.row_begin) * n + i] = left_out;
    }
}

// Sorts the buffers' cells (each below 2^bits) least significant digit first, between cells and
// sorted, and returns the one that holds them sorted. At most 2,048 buckets a digit: a scatter over
// fewer buckets more often increments a bucket's cursor again before its last increment is
// done, which this processor pays for dearly; over more, its open cache lines no longer fit the
// nearest cache. The digits' counts are all taken in one pass.
const std::vector<std::uint32_t>& radix_sort(pair_cell_buffers& buffers, int bits) {
    constexpr int widest_digit = 11;
    const int passes = std::max(1, (bits + widest_digit - 1) / widest_digit);
    const int digit_bits = (bits + passes - 1) / passes;
    const std::size_t buckets = std::size_t{1} << digit_bits;
    const std::uint32_t mask = static_cast<std::uint32_t>(buckets - 1);
    std::vector<std::uint32_t>& values = buffers.cells;
    buffers.digit_counts.assign(static_cast<std::size_t>(passes) * buckets, 0);
    std::uint32_t* const counts = buffers.digit_counts.data();
    if (passes == 2) {
        // The usual mesh, up to 2^22 cells: the two digits' counts without a loop a value.
        std::uint32_t* const high = counts + buckets;
        for (const std::uint32_t v : values) {
            ++counts[v & mask];
            ++high[(v >> digit_bits) & mask];
        }
    } else {
        for (const std::uint32_t v : values) {
            for (int pass = 0; pass < passes; ++pass) {
                ++counts[static_cast<std::size_t>(pass) * buckets +
                         ((v >> (pass * digit_bits)) & mask)];
            }
        }
    }
    buffers.sorted.resize(values.size());
    std::vector<std::uint32_t>* from = &values;
    std::vector<std::uint32_t>* to = &buffers.sorted;
    for (int pass = 0; pass < passes; ++pass) {
        std::uint32_t* const starts = counts + static_cast<std::size_t>(pass) * buckets;
        std::uint32_t start = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::uint32_t size = starts[b];
            starts[b] = start;
            start += size;
        }
        const int shift = pass * digit_bits;
        std::uint32_t* const out = to->data();
        for (const std::uint32_t v : *from) out[starts[(v >> shift) & mask]++] = v;
        std::swap(from, to);
    }
    return *from;
}

// The first `size` sorted cells as runs of equal cells: each cell once, with its number of
// pairs. Without a branch a cell: every cell is written where its run's goes and the place moves
// on after a run's last cell; the counts are the runs' ends taken one from the next.
void take_runs(std::span<const std::uint32_t> sorted, sparse_counts& taken) {
    const std::size_t size = sorted.size();
    // One place more, which the last cell writes whether or not its run ends there.
    taken.cells.resize(size + 1);
    taken.counts.resize(size + 1);
    std::uint32_t* const cells = taken.cells.data();
    std::uint32_t* const ends = taken.counts.data();
    std::size_t runs = 0;
    for (std::size_t k = 0; k + 1 < size; ++k) {
        cells[runs] = sorted[k];
        ends[runs] = static_cast<std::uint32_t>(k + 1);
        runs += static_cast<std::size_t>(sorted[k + 1] != sorted[k]);
    }
    if (size > 0) {
        cells[runs] = sorted[size - 1];
        ends[runs] = static_cast<std::uint32_t>(size);
        ++runs;
    }
    for (std::size_t r = runs; r-- > 1;) ends[r] -= ends[r - 1];
    taken.cells.resize(runs);
    taken.counts.resize(runs);
}

}  // namespace

void count_block_sparsely(const pair_block& block, const mesh_geometry& geometry, kernel_isa isa,
                          sparse_counts& taken) {
    pair_cell_buffers& buffers = thread_scratch<pair_cell_buffers>();
    const std::size_t cells =
        static_cast<std::size_t>(geometry.x.N) * static_cast<std::size_t>(geometry.y.N);
    const pair_cells cells_of_pairs = cells_for(isa);
    // The SIMD kernels take lists shorter than a vector to the scalar kernel.
    constexpr std::size_t widest_vector = 8;
    const bool simd = cells_of_pairs != nullptr && block.second->size() >= widest_vector;
    std::size_t left_out = 0;
    if (simd) {
        buffers.cells.resize((block.row_end - block.row_begin) * block.second->size());
        cells_of_pairs(block, geometry, reinterpret_cast<std::int32_t*>(buffers.cells.data()));
        if (block.skip_equal_indices) {
            // A mesh has fewer than 2^31 cells: `cells` itself is a 32-bit value.
            mark_self_pairs(block, static_cast<std::uint32_t>(cells), buffers.cells.data());
            left_out = block.row_end - block.row_begin;
        }
    } else {
        scalar_pair_cells(block, geometry, buffers.cells);
    }
    // Every cell and the self pairs' value past them.
    const int bits = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(cells)));
    const std::vector<std::uint32_t>& sorted = radix_sort(buffers, bits);
    take_runs(std::span<const std::uint32_t>(sorted).first(sorted.size() - left_out), taken);
}

sparse_counts count_block_sparsely(const pair_block& block, const mesh_geometry& geometry,
                                   kernel_isa isa) {
    sparse_counts taken;
    count_block_sparsely(block, geometry, isa, taken);
    // Where the pairs crowd into far fewer cells, a file waiting to be added keeps no more than
    // about its cells.
    if (taken.cells.size() < taken.cells.capacity() / 2) {
        taken.cells.shrink_to_fit();
        taken.counts.shrink_to_fit();
    }
    return taken;
}

}  // namespace dislocorr
