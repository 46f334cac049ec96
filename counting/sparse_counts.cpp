#include "counting/sparse_counts.hpp"

#include <bit>

#include "common/thread_scratch.hpp"
#include "mesh/binning.hpp"
#include "mesh/cell_map.hpp"

namespace dislocorr {

bool counts_sparsely(std::uint64_t pairs, std::size_t cells) {
    // A sparse pair costs a few times a dense cell (its cell written out and read back, marked,
    // and later estimated and added on its own); measured on 64 x 64 to 1,024 x 1,024 meshes.
    constexpr std::uint64_t cells_per_pair = 4;
    return pairs <= static_cast<std::uint64_t>(cells) / cells_per_pair;
}

namespace {

// Per thread, kept clear between blocks: a count per cell of the mesh, a bit per cell that has
// a pair, and a bit per word of those bits that has one set; only the marked parts are read
// and cleared.
struct touched_marks {
    std::vector<std::uint32_t> counts;
    std::vector<std::uint64_t> cell_bits;
    std::vector<std::uint64_t> word_bits;
    std::vector<std::int32_t> pair_cells;

    void fit(std::size_t cells) {
        const std::size_t words = (cells + 63) / 64;
        if (counts.size() == cells && cell_bits.size() == words &&
            word_bits.size() == (words + 63) / 64) {
            return;
        }
        counts.assign(cells, 0);
        cell_bits.assign(words, 0);
        word_bits.assign((words + 63) / 64, 0);
    }

    void mark(std::uint32_t cell) {
        ++counts[cell];
        cell_bits[cell >> 6] |= std::uint64_t{1} << (cell & 63);
        word_bits[cell >> 12] |= std::uint64_t{1} << ((cell >> 6) & 63);
    }
};

std::uint32_t cell_of(double dx, double dy, const mesh_geometry& g) {
    const int ix = mesh_bin(normdist(dx, g.L_x), g.half_L_x, g.cell_size_x, g.N_x);
    const int iy = mesh_bin(normdist(dy, g.L_y), g.half_L_y, g.cell_size_y, g.N_y);
    return static_cast<std::uint32_t>(cell_index(ix, iy, g.N_y));
}

void mark_pairs_scalar(const pair_block& block, const mesh_geometry& g, touched_marks& marks) {
    const std::size_t n = block.second->size();
    const double* second_x = block.second->x.data();
    const double* second_y = block.second->y.data();
    for (std::size_t i = block.row_begin; i < block.row_end; ++i) {
        const double ax = block.first->x[i];
        const double ay = block.first->y[i];
        for (std::size_t j = 0; j < n; ++j) {
            if (block.skip_equal_indices && j == i) continue;
            marks.mark(cell_of(second_x[j] - ax, second_y[j] - ay, g));
        }
    }
}

// The SIMD kernels' cells of the block's whole rows, self pairs included; those are taken back
// as the kernels take them back (their lane's cell is the scalar cell), and a cell left with no
// pair is dropped when the marks are read.
void mark_pairs_simd(const pair_block& block, const mesh_geometry& g, pair_cells cells_of_pairs,
                     touched_marks& marks) {
    marks.pair_cells.resize((block.row_end - block.row_begin) * block.second->size());
    cells_of_pairs(block, g, marks.pair_cells.data());
    for (const std::int32_t cell : marks.pair_cells) marks.mark(static_cast<std::uint32_t>(cell));
    if (!block.skip_equal_indices) return;
    for (std::size_t i = block.row_begin; i < block.row_end; ++i) {
        --marks.counts[cell_of(block.second->x[i] - block.first->x[i],
                               block.second->y[i] - block.first->y[i], g)];
    }
}

// The marked cells in ascending order with their counts, into taken (reserved for them all, so
// that nothing here can fail and leave marks behind); leaves the marks clear.
void take_marked_cells(touched_marks& marks, sparse_counts& taken) {
    for (std::size_t group = 0; group < marks.word_bits.size(); ++group) {
        std::uint64_t words = marks.word_bits[group];
        marks.word_bits[group] = 0;
        while (words != 0) {
            const std::size_t word = group * 64 + static_cast<std::size_t>(std::countr_zero(words));
            words &= words - 1;
            std::uint64_t bits = marks.cell_bits[word];
            marks.cell_bits[word] = 0;
            while (bits != 0) {
                const std::size_t cell =
                    word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                bits &= bits - 1;
                const std::uint32_t count = marks.counts[cell];
                if (count == 0) continue;
                marks.counts[cell] = 0;
                taken.cells.push_back(static_cast<std::uint32_t>(cell));
                taken.counts.push_back(count);
            }
        }
    }
}

}  // namespace

sparse_counts count_block_sparsely(const pair_block& block, const mesh_geometry& geometry,
                                   kernel_isa isa) {
    touched_marks& marks = thread_scratch<touched_marks>();
    marks.fit(static_cast<std::size_t>(geometry.N_x) * static_cast<std::size_t>(geometry.N_y));
    const std::size_t rows = block.row_end - block.row_begin;
    sparse_counts taken;
    taken.cells.reserve(rows * block.second->size());
    taken.counts.reserve(rows * block.second->size());
    const pair_cells cells_of_pairs = cells_for(isa);
    // The SIMD kernels take lists shorter than a vector to the scalar kernel.
    constexpr std::size_t widest_vector = 8;
    if (cells_of_pairs != nullptr && block.second->size() >= widest_vector) {
        mark_pairs_simd(block, geometry, cells_of_pairs, marks);
    } else {
        mark_pairs_scalar(block, geometry, marks);
    }
    take_marked_cells(marks, taken);
    return taken;
}

}  // namespace dislocorr
