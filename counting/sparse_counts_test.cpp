#include "counting/sparse_counts.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "counting/pair_blocks.hpp"

namespace dislocorr {
namespace {

// The sparse counts spread over the mesh.
std::vector<std::uint32_t> dense_of(const sparse_counts& sparse, std::size_t cells) {
    std::vector<std::uint32_t> dense(cells, 0);
    for (std::size_t k = 0; k < sparse.cells.size(); ++k) dense[sparse.cells[k]] = sparse.counts[k];
    return dense;
}

struct block_case {
    std::string name;
    int plus;   // entries of the first list
    int minus;  // entries of the second (0: the first paired with itself)
    int mesh;
    bool crowded;    // every entry at one point: a cell with very many pairs
    bool unwrapped;  // positions up to two boxes away, as unwrapped coordinates are
};

// The sparse counts of a block are the kernel's histogram, for every kernel the processor runs:
// lists shorter and longer than a vector, a list with itself (whose self pairs the SIMD cells
// hold and which are left out), row ranges, a cell whose count needs more than 16 bits, meshes
// whose cells are a power of two and not (the self pairs sort past the last cell). Counted into
// one buffer again and again, larger blocks before smaller, the counts are the same.
TEST(SparseCounts, EveryKernelGivesTheHistogramOfItsKernel) {
    const block_case cases[] = {
        {"one entry with itself", 1, 0, 64, false, false},
        {"short lists", 3, 5, 64, false, false},
        {"a vector and a bit", 9, 7, 128, false, false},
        {"like pairs", 150, 0, 512, false, false},
        {"unlike pairs", 120, 90, 512, false, false},
        {"unwrapped", 80, 80, 256, false, true},
        {"a crowded spot, over 16 bits", 400, 0, 1024, true, false},
        {"like pairs, no power of two", 90, 0, 90, false, false},
        {"unlike pairs, no power of two", 70, 60, 100, false, false},
        {"like pairs after a crowded spot", 30, 0, 45, false, false},
    };
    sparse_counts reused;
    const std::uint64_t seed = 424242;
    std::mt19937_64 engine(seed);
    for (const block_case& c : cases) {
        const mesh_geometry geometry = make_mesh_geometry(1, 1, c.mesh, c.mesh);
        const double reach = c.unwrapped ? 3.0 : 1.0;
        std::uniform_real_distribution<double> coordinate(c.unwrapped ? -1.0 : 0.0, reach);
        const auto positions = [&](int n) {
            std::vector<pos2d> list;
            for (int k = 0; k < n; ++k) {
                list.push_back(c.crowded ? pos2d{0.3, 0.7}
                                         : pos2d{coordinate(engine), coordinate(engine)});
            }
            return list;
        };
        const std::vector<pos2d> plus = positions(c.plus);
        const std::vector<pos2d> minus = positions(c.minus);
        const configuration_columns columns = sorted_configuration(plus, minus);
        const bool itself = c.minus == 0;
        const position_columns& second = itself ? columns.plus : columns.minus;
        const std::size_t cells = static_cast<std::size_t>(c.mesh) * c.mesh;
        for (const kernel_isa isa : {kernel_isa::scalar, kernel_isa::avx2, kernel_isa::avx512}) {
            if (!kernel_supported(isa)) continue;
            // The whole list, and a range of rows in its middle.
            const std::size_t rows = columns.plus.size();
            for (const auto& [begin, end] :
                 {std::pair<std::size_t, std::size_t>{0, rows}, {rows / 3, rows - rows / 4}}) {
                SCOPED_TRACE(c.name + ", " + std::string(kernel_name(isa)) + ", rows " +
                             std::to_string(begin) + " to " + std::to_string(end) + ", seed " +
                             std::to_string(seed));
                const pair_block block{&columns.plus, &second, begin, end, itself};
                std::vector<std::uint32_t> expected(cells, 0);
                kernel_for(isa)(block, geometry, expected.data());
                const sparse_counts sparse = count_block_sparsely(block, geometry, isa);
                count_block_sparsely(block, geometry, isa, reused);
                EXPECT_EQ(reused, sparse);
                ASSERT_TRUE(std::is_sorted(sparse.cells.begin(), sparse.cells.end()));
                ASSERT_TRUE(std::adjacent_find(sparse.cells.begin(), sparse.cells.end()) ==
                            sparse.cells.end());
                ASSERT_TRUE(std::find(sparse.counts.begin(), sparse.counts.end(), 0u) ==
                            sparse.counts.end());
                EXPECT_EQ(dense_of(sparse, cells), expected);
                if (c.crowded && end - begin == rows) {
                    EXPECT_GT(sparse.counts.front(), 0xffffu);
                }
            }
        }
    }
}

}  // namespace
}  // namespace dislocorr
