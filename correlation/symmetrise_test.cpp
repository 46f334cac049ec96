#include "correlation/symmetrise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace dislocorr {
namespace {

// A map whose every cell is distinct, so a wrong mirror index shows.
cell_map numbered_map(int n_x, int n_y) {
    cell_map map(n_x, n_y);
    for (int ix = 0; ix < n_x; ++ix) {
        for (int iy = 0; iy < n_y; ++iy) map(ix, iy) = 1.0 + ix * 0.37 + iy * iy * 1.13;
    }
    return map;
}

// The symmetrised maps of a run whose plain maps are pp, pm and mm.
run_maps symmetrised(const cell_map& pp, const cell_map& pm, const cell_map& mm) {
    run_maps maps = make_run_maps(pp.N_x, pp.N_y);
    maps.plain[pair_kind::pp] = pp;
    maps.plain[pair_kind::pm] = pm;
    maps.plain[pair_kind::mm] = mm;
    symmetrise_maps(maps);
    return maps;
}

TEST(Symmetrise, MirrorCellsOfEveryKind) {
    const cell_map M = numbered_map(10, 10);
    cell_map other = M;
    for (double& cell : other.cells) cell = -cell;
    const run_maps maps = symmetrised(M, other, M);
    const cell_map& S = maps.symmetrised[pair_kind::pp];
    EXPECT_EQ(S(3, 7), 0.25 * (((M(3, 7) + M(7, 3)) + M(7, 7)) + M(3, 3)));
    EXPECT_EQ(S(0, 4), 0.5 * (M(0, 4) + M(0, 6)));
    EXPECT_EQ(S(2, 0), 0.5 * (M(2, 0) + M(8, 0)));
    EXPECT_EQ(S(5, 5), 0.25 * (((M(5, 5) + M(5, 5)) + M(5, 5)) + M(5, 5)));
    EXPECT_EQ(S(0, 0), M(0, 0));
    // Each kind from its own plain map.
    EXPECT_EQ(maps.symmetrised[pair_kind::pm](3, 7), -S(3, 7));
    EXPECT_EQ(maps.symmetrised[pair_kind::mm], S);
}

TEST(Symmetrise, SumsTheFourMirrorImagesInTheirFixedOrder) {
    // Cell (1, 1) of a 3 x 3 map and its images (2, 2), (2, 1) and (1, 2) hold 0.4, 0.2, 0.3 and
    // 0.1: ((0.4 + 0.2) + 0.3) + 0.1 is 1.0000000000000002, and every other order or grouping of
    // the four sums gives 1.0 or 0.9999999999999999.
    cell_map M(3, 3);
    M(1, 1) = 0.4;
    M(2, 2) = 0.2;
    M(2, 1) = 0.3;
    M(1, 2) = 0.1;
    EXPECT_EQ(symmetrised(M, M, M).symmetrised[pair_kind::pp](1, 1), 0.25 * 1.0000000000000002);
}

TEST(Symmetrise, SmallMeshes) {
    {
        SCOPED_TRACE("N_x = 1");
        const cell_map M = numbered_map(1, 4);
        const cell_map S = symmetrised(M, M, M).symmetrised[pair_kind::pp];
        EXPECT_EQ(S(0, 0), M(0, 0));
        EXPECT_EQ(S(0, 1), 0.5 * (M(0, 1) + M(0, 3)));
        EXPECT_EQ(S(0, 2), M(0, 2));
    }
    {
        SCOPED_TRACE("N_x = N_y = 1");
        const cell_map M = numbered_map(1, 1);
        EXPECT_EQ(symmetrised(M, M, M).symmetrised[pair_kind::pp](0, 0), M(0, 0));
    }
    {
        SCOPED_TRACE("N_x = 2");
        const cell_map M = numbered_map(2, 3);
        const cell_map S = symmetrised(M, M, M).symmetrised[pair_kind::pp];
        EXPECT_EQ(S(1, 1), 0.25 * (((M(1, 1) + M(1, 2)) + M(1, 1)) + M(1, 2)));
        EXPECT_EQ(S(1, 0), M(1, 0));
    }
}

// The kernels whose row loops this processor can run.
std::vector<kernel_isa> runnable_kernels() {
    std::vector<kernel_isa> kernels;
    for (const kernel_isa isa : {kernel_isa::scalar, kernel_isa::avx2, kernel_isa::avx512}) {
        if (kernel_supported(isa)) kernels.push_back(isa);
    }
    return kernels;
}

// Cells of magnitudes 2^-30 to 2^30 and both signs, so that summing a cell's four values in any
// other order or grouping changes the bits of most cells.
// Alike in type by their meaning: a map's extents and the seed of its values.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
cell_map scattered_map(int n_x, int n_y, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    cell_map map(n_x, n_y);
    for (double& cell : map.cells) cell = std::ldexp(mantissa(generator), exponent(generator));
    return map;
}

// The rule written out cell by cell: the cell, then its images with both, x and y reversed.
double symmetrised_by_rule(const cell_map& M, int ix, int iy) {
    const int jx = ix == 0 ? 0 : M.N_x - ix;
    const int jy = iy == 0 ? 0 : M.N_y - iy;
    if (ix == 0 && iy == 0) return M(0, 0);
    if (ix == 0) return 0.5 * (M(0, iy) + M(0, jy));
    if (iy == 0) return 0.5 * (M(ix, 0) + M(jx, 0));
    return 0.25 * (((M(ix, iy) + M(jx, jy)) + M(jx, iy)) + M(ix, jy));
}

// Meshes odd and even along y, narrower and wider than four cells, so that the vector loop runs
// no step, whole steps, and steps followed by one to three cells of the scalar loop.
TEST(Symmetrise, EveryKernelSumsInTheFixedOrderOnEveryMesh) {
    const std::pair<int, int> meshes[] = {{1, 1},  {1, 6},  {2, 2},  {2, 5},  {3, 3},
                                          {4, 4},  {5, 8},  {6, 9},  {7, 10}, {8, 11},
                                          {3, 12}, {4, 13}, {5, 17}, {9, 34}, {16, 64}};
    for (const auto& [n_x, n_y] : meshes) {
        const cell_map M = scattered_map(n_x, n_y, static_cast<unsigned>(100 * n_x + n_y));
        for (const kernel_isa isa : runnable_kernels()) {
            SCOPED_TRACE(::testing::Message()
                         << n_x << " x " << n_y << ", " << kernel_name(isa) << " kernel");
            cell_map S(n_x, n_y);
            symmetrise_map(M, S, isa);
            for (int ix = 0; ix < n_x; ++ix) {
                for (int iy = 0; iy < n_y; ++iy) {
                    ASSERT_EQ(S(ix, iy), symmetrised_by_rule(M, ix, iy))
                        << "cell " << ix << ", " << iy;
                }
            }
        }
    }
}

// The fixture above sees a change of order: every other order or grouping of a cell's four
// values gives other bits in a good share of its cells.
TEST(Symmetrise, ScatteredCellsChangeWithTheOrderOfTheirSum) {
    using four_values = double (*)(double, double, double, double);
    const four_values other_orders[] = {
        // Alike in type by their meaning: the four cells of one symmetrised value, in the order
        // under test.
        // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
        [](double a, double b, double c, double d) { return (a + b) + (c + d); },
        // Alike in type by their meaning: the four cells of one symmetrised value, in the order
        // under test.
        // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
        [](double a, double b, double c, double d) { return ((a + c) + b) + d; },
        // Alike in type by their meaning: the four cells of one symmetrised value, in the order
        // under test.
        // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
        [](double a, double b, double c, double d) { return ((a + d) + c) + b; },
        // Alike in type by their meaning: the four cells of one symmetrised value, in the order
        // under test.
        // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
        [](double a, double b, double c, double d) { return ((a + b) + d) + c; },
        // Alike in type by their meaning: the four cells of one symmetrised value, in the order
        // under test.
        // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
        [](double a, double b, double c, double d) { return a + (b + (c + d)); },
    };
    const cell_map M = scattered_map(9, 34, 934);
    for (std::size_t k = 0; k < std::size(other_orders); ++k) {
        int changed = 0;
        for (int ix = 1; ix < M.N_x; ++ix) {
            for (int iy = 1; iy < M.N_y; ++iy) {
                const double a = M(ix, iy);
                const double b = M(M.N_x - ix, M.N_y - iy);
                const double c = M(M.N_x - ix, iy);
                const double d = M(ix, M.N_y - iy);
                if (0.25 * other_orders[k](a, b, c, d) != symmetrised_by_rule(M, ix, iy)) {
                    ++changed;
                }
            }
        }
        EXPECT_GT(changed, (M.N_x - 1) * (M.N_y - 1) / 20) << "order " << k;
    }
}

// A window's block, symmetrised on its own, holds the bits of the same cells of the symmetrised
// whole mesh: blocks inside the mesh along both axes, and blocks that reach the box edge along
// one (cell 0, its own image, then lies in the block).
TEST(Symmetrise, WindowBlocksHoldTheCellsOfTheWholeMesh) {
    struct window_case {
        int N_x, N_y;
        double half_width_x, half_width_y;
    };
    const window_case cases[] = {{16, 13, 0.2, 0.3},
                                 {15, 24, 0.35, 0.1},
                                 {11, 40, 0.5, 0.27},
                                 {32, 9, 0.11, 0.5},
                                 {20, 20, 0.5, 0.5}};
    for (const window_case& w : cases) {
        const mesh_geometry geometry = make_mesh_geometry(1.0, 1.0, w.N_x, w.N_y);
        const std::optional<mesh_window> window =
            make_mesh_window(geometry, w.half_width_x, w.half_width_y);
        ASSERT_TRUE(window);
        const cell_map whole = scattered_map(w.N_x, w.N_y, static_cast<unsigned>(w.N_x * w.N_y));
        cell_map block(window->x.count, window->y.count);
        for (int r = 0; r < window->x.count; ++r) {
            for (int c = 0; c < window->y.count; ++c) {
                block(r, c) = whole(window->x.first + r, window->y.first + c);
            }
        }
        for (const kernel_isa isa : runnable_kernels()) {
            SCOPED_TRACE(::testing::Message()
                         << w.N_x << " x " << w.N_y << " window " << window->x.first << "+"
                         << window->x.count << ", " << window->y.first << "+" << window->y.count
                         << ", " << kernel_name(isa) << " kernel");
            cell_map symmetrised_block(window->x.count, window->y.count);
            symmetrise_window_map(block, symmetrised_block, *window, geometry, isa);
            for (int r = 0; r < window->x.count; ++r) {
                for (int c = 0; c < window->y.count; ++c) {
                    const int ix = window->x.first + r;
                    const int iy = window->y.first + c;
                    ASSERT_EQ(symmetrised_block(r, c), symmetrised_by_rule(whole, ix, iy))
                        << "mesh cell " << ix << ", " << iy;
                }
            }
        }
    }
}

}  // namespace
}  // namespace dislocorr
