#include "counting/sparse_counts.hpp"

#include <algorithm>
#include <array>
#include <bit>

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

// Per thread: the cells of a block's pairs, and the buffer they are sorted through. The pairs
// are few beside the cells, so sorting their cells touches only memory in proportion to them,
// where counting into a histogram of the mesh would scatter over all of it.
struct pair_cell_buffers {
    std::vector<std::uint32_t> cells;
    std::vector<std::uint32_t> sorted;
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

// Sorts values (each below 2^bits) in place, least significant digit first, through scratch.
void radix_sort(std::vector<std::uint32_t>& values, std::vector<std::uint32_t>& scratch, int bits) {
    constexpr int digit_bits = 11;
    constexpr std::size_t buckets = std::size_t{1} << digit_bits;
    scratch.resize(values.size());
    for (int shift = 0; shift < bits; shift += digit_bits) {
        std::array<std::uint32_t, buckets> starts{};
        for (const std::uint32_t v : values) ++starts[(v >> shift) & (buckets - 1)];
        std::uint32_t start = 0;
        for (std::uint32_t& bucket : starts) {
            const std::uint32_t size = bucket;
            bucket = start;
            start += size;
        }
        for (const std::uint32_t v : values) scratch[starts[(v >> shift) & (buckets - 1)]++] = v;
        values.swap(scratch);
    }
}

// The sorted cells as runs of equal cells: each cell once, with its number of pairs. The runs
// are counted first, so that a file waiting to be added holds no more than its cells.
void take_runs(const std::vector<std::uint32_t>& sorted, sparse_counts& taken) {
    std::size_t runs = sorted.empty() ? 0 : 1;
    for (std::size_t k = 1; k < sorted.size(); ++k) {
        runs += static_cast<std::size_t>(sorted[k] != sorted[k - 1]);
    }
    taken.cells.reserve(runs);
    taken.counts.reserve(runs);
    std::size_t k = 0;
    while (k < sorted.size()) {
        const std::uint32_t cell = sorted[k];
        std::size_t end = k + 1;
        while (end < sorted.size() && sorted[end] == cell) ++end;
        taken.cells.push_back(cell);
        taken.counts.push_back(static_cast<std::uint32_t>(end - k));
        k = end;
    }
}

// The SIMD kernels' cells of a block's whole rows hold its self pairs j == i, which a list paired
// with itself leaves out: each is taken back from its cell (the kernels' lane cell of such a pair
// is the scalar cell), and a cell left with no pair is dropped.
void take_back_self_pairs(const pair_block& block, const mesh_geometry& g, sparse_counts& counts) {
    for (std::size_t i = block.row_begin; i < block.row_end; ++i) {
        const std::uint32_t cell = cell_of(block.second->x[i] - block.first->x[i],
                                           block.second->y[i] - block.first->y[i], g);
        const auto at = std::lower_bound(counts.cells.begin(), counts.cells.end(), cell);
        if (at != counts.cells.end() && *at == cell) {
            --counts.counts[static_cast<std::size_t>(at - counts.cells.begin())];
        }
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < counts.cells.size(); ++k) {
        if (counts.counts[k] == 0) continue;
        counts.cells[kept] = counts.cells[k];
        counts.counts[kept] = counts.counts[k];
        ++kept;
    }
    counts.cells.resize(kept);
    counts.counts.resize(kept);
}

}  // namespace

sparse_counts count_block_sparsely(const pair_block& block, const mesh_geometry& geometry,
                                   kernel_isa isa) {
    pair_cell_buffers& buffers = thread_scratch<pair_cell_buffers>();
    const std::size_t cells =
        static_cast<std::size_t>(geometry.x.N) * static_cast<std::size_t>(geometry.y.N);
    const pair_cells cells_of_pairs = cells_for(isa);
    // The SIMD kernels take lists shorter than a vector to the scalar kernel.
    constexpr std::size_t widest_vector = 8;
    const bool simd = cells_of_pairs != nullptr && block.second->size() >= widest_vector;
    if (simd) {
        buffers.cells.resize((block.row_end - block.row_begin) * block.second->size());
        cells_of_pairs(block, geometry, reinterpret_cast<std::int32_t*>(buffers.cells.data()));
    } else {
        scalar_pair_cells(block, geometry, buffers.cells);
    }
    radix_sort(buffers.cells, buffers.sorted,
               static_cast<int>(std::bit_width(
                   static_cast<std::uint64_t>(std::max<std::size_t>(cells, 2) - 1))));
    sparse_counts taken;
    take_runs(buffers.cells, taken);
    if (simd && block.skip_equal_indices) take_back_self_pairs(block, geometry, taken);
    return taken;
}

}  // namespace dislocorr
