/*
 * Checks the window code against results found by other means: the kept cells of an axis against
 * hand-worked blocks and against the distance of each cell centre, and the windowed pair counts
 * against a pair loop over the whole mesh. The counting tests run the chain in the order it needs:
 * geometry, window, bin grid, sorted columns, binned configuration, counts. The grid is derived
 * from the window, so both must come from the same geometry. A last test bounds how many pairs the
 * bins let through.
 */
#include "mesh/mesh_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "counting/pair_histogram.hpp"
#include "counting/window_counting.hpp"

namespace dislocorr {
namespace {

// For L = 1, N = 64, W = 0.15 an offset |2k - 64| is kept up to 2 * 0.15 * 64 = 19.2; offsets are
// even here, so the largest is 18 and the block starts at (64 - 18) / 2 = 23 with 18 + 1 = 19
// cells. With N = 63 the bound is 18.9 and the offsets are odd, so the largest is 17 and 18 cells
// start at 23.
TEST(MeshWindow, KeptCellsOfAnAxis) {
    struct axis_case {
        const char* name;
        double L;
        int N;
        double W;
        std::optional<window_axis> kept;
    };
    const axis_case cases[] = {
        {"even: zero's cell alone", 64, 64, 0.5, window_axis{32, 1}},
        {"even: a centre exactly on the edge is kept", 64, 64, 1.0, window_axis{31, 3}},
        {"even: between centres", 1, 64, 0.15, window_axis{23, 19}},
        {"odd: the two cells half a cell from zero", 63, 63, 0.5, window_axis{31, 2}},
        {"odd: below half a cell, no cell", 63, 63, 0.49, std::nullopt},
        {"odd: between centres", 1, 63, 0.15, window_axis{23, 18}},
        {"all but the box edge cell", 64, 64, 31.5, window_axis{1, 63}},
        {"half the box: the whole axis", 64, 64, 32, window_axis{0, 64}},
        {"odd, half the box: the whole axis", 7, 7, 3.5, window_axis{0, 7}},
        {"one cell", 1, 1, 0.5, window_axis{0, 1}},
        {"a fine mesh", 1000, 100000, 2, window_axis{49800, 401}},
    };
    for (const axis_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(window_axis_of(make_mesh_axis(c.L, c.N), c.W), c.kept);
    }
}

// Every kept cell's centre lies within the half width, every dropped one beyond it, and the
// block holds the mirror N - k of each of its cells.
TEST(MeshWindow, BlockIsClosedUnderTheMirrorOnRandomAxes) {
    std::mt19937_64 engine(1234);
    std::uniform_int_distribution<int> cells(1, 500);
    std::uniform_real_distribution<double> fraction(0.0, 0.5);
    for (int trial = 0; trial < 2000; ++trial) {
        const int N = cells(engine);
        // L lies in [0.1, 5.1) and W below L / 2, so cell 0, whose centre is L / 2 from zero, is
        // expected to fall outside.
        const double L = 0.1 + 10.0 * fraction(engine);
        const double W = L * fraction(engine);
        SCOPED_TRACE("N " + std::to_string(N) + " L " + std::to_string(L) + " W " +
                     std::to_string(W));
        const std::optional<window_axis> kept = window_axis_of(make_mesh_axis(L, N), W);
        const auto is_kept = [&](int k) {
            return kept && k >= kept->first && k < kept->first + kept->count;
        };
        for (int k = 0; k < N; ++k) {
            EXPECT_EQ(is_kept(k), is_kept(mirrored_cell(k, N))) << "cell " << k;
            const double centre = std::abs(2.0 * k - N) * L / (2.0 * N);
            // Centres within rounding of the edge are left out, as this formula and the rule under
            // test round differently there; the mirror check above needs no such margin because
            // both cells share |2k - N|.
            if (std::abs(centre - W) > 1e-9 * L) {
                EXPECT_EQ(is_kept(k), centre <= W) << "cell " << k;
            }
        }
    }
}

// The kept cells' counts of the bins against the plain pair loop over all pairs of the whole
// mesh, on random positions (some far outside the box) and on positions whose separations lie
// on cell boundaries, with every kernel this processor runs.
TEST(MeshWindow, BinnedCountsAreTheWholeMeshCountsOfTheKeptCells) {
    struct count_case {
        const char* name;
        double L_x, L_y;
        int N_x, N_y;
        double W_x, W_y;
        bool lattice;
        double spread;  // positions in [-spread L, (1 + spread) L)
    };
    // The bins follow from floor(L / (W + cell size)): 3 / 0.95 gives three bins in the fourth
    // case, while 2 / 0.7 gives two along y in the last, which is too few, so that axis gets one.
    const count_case cases[] = {
        {"many bins", 10, 10, 100, 100, 0.5, 0.7, false, 0.0},
        {"odd meshes, outside the box", 7, 5, 71, 49, 0.6, 0.4, false, 0.6},
        {"boundaries", 8, 8, 32, 32, 0.75, 1.25, true, 0.0},
        {"three bins", 3, 3, 30, 30, 0.85, 0.85, true, 0.0},
        {"one bin along y", 10, 2, 50, 20, 0.5, 0.6, false, 0.2},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.name);
        const mesh_geometry g = make_mesh_geometry(c.L_x, c.L_y, c.N_x, c.N_y);
        // Dereferenced unchecked, so each case must keep at least one cell on both axes.
        const mesh_window window = *make_mesh_window(g, c.W_x, c.W_y);
        std::mt19937_64 engine(99);
        std::uniform_real_distribution<double> unit(-c.spread, 1.0 + c.spread);
        // Positions on multiples of half a cell put the separations on such multiples too, and
        // with an even N the odd multiples are cell boundaries.
        std::uniform_int_distribution<int> lattice_x(0, 2 * c.N_x - 1);
        std::uniform_int_distribution<int> lattice_y(0, 2 * c.N_y - 1);
        std::vector<pos2d> plus;
        std::vector<pos2d> minus;
        for (int i = 0; i < 1500; ++i) {
            const pos2d p = c.lattice ? pos2d{lattice_x(engine) * (c.L_x / (2 * c.N_x)),
                                              lattice_y(engine) * (c.L_y / (2 * c.N_y))}
                                      : pos2d{unit(engine) * c.L_x, unit(engine) * c.L_y};
            (i % 3 == 0 ? minus : plus).push_back(p);
        }
        const configuration_columns columns = sorted_configuration(plus, minus);
        const binned_configuration binned = bin_configuration(columns, g, bin_grid_of(g, window));
        const window_counts counts = count_window_configuration(binned, g, window);
        per_kind<pair_histogram> whole = each_kind(pair_histogram(c.N_x, c.N_y));
        count_pairs(plus, plus, true, g, whole[pair_kind::pp]);
        count_pairs(plus, minus, false, g, whole[pair_kind::pm]);
        count_pairs(minus, minus, true, g, whole[pair_kind::mm]);
        std::uint64_t examined_by_all = 0;
        for (const kernel_isa isa : {kernel_isa::scalar, kernel_isa::avx2, kernel_isa::avx512}) {
            if (!kernel_supported(isa)) continue;
            SCOPED_TRACE(kernel_name(isa));
            window_counter counter(g, window, window_kernel_for(isa));
            for (const window_unit& unit : window_units(binned, 5000)) counter.count(binned, unit);
            window_counts by_isa(window.cell_count());
            counter.add_to(by_isa);
            examined_by_all = by_isa.examined_pairs;
            for (const pair_kind kind : pair_kinds) {
                for (int r = 0; r < window.x.count; ++r) {
                    for (int col = 0; col < window.y.count; ++col) {
                        // The window's counts lie row by row with y running fastest, and first
                        // shifts a window index to its mesh index. ASSERT stops at the first
                        // mismatch instead of reporting each cell.
                        const std::size_t cell = static_cast<std::size_t>(r) * window.y.count + col;
                        ASSERT_EQ(by_isa.counts[kind][cell],
                                  whole[kind](window.x.first + r, window.y.first + col))
                            << "cell " << r << ", " << col;
                        ASSERT_EQ(counts.counts[kind][cell], by_isa.counts[kind][cell]);
                    }
                }
            }
        }
        EXPECT_EQ(examined_by_all, counts.examined_pairs);
    }
}

// With bins the examined pairs are a fraction of all pairs: nine bins of the grid's
// B_x x B_y for every row.
TEST(MeshWindow, BinsExamineTheNeighbouringBinsOnly) {
    const mesh_geometry g = make_mesh_geometry(100, 100, 1000, 1000);
    const mesh_window window = *make_mesh_window(g, 2.0, 2.0);
    const bin_grid grid = bin_grid_of(g, window);
    EXPECT_EQ(grid.B_x, 47);  // 100 / (2 + 0.1) = 47.6
    // The box is divided by the rounded-down count, so the bins come out wider than the least
    // width: 100 / 47 = 2.13 against 2.1.
    EXPECT_GE(grid.width_x, 2.0 + g.x.cell_size);
    std::vector<pos2d> plus;
    for (int i = 0; i < 100; ++i) {
        for (int j = 0; j < 100; ++j) plus.push_back({i + 0.5, j + 0.5});
    }
    const configuration_columns columns = sorted_configuration(plus, {});
    const binned_configuration binned = bin_configuration(columns, g, grid);
    const window_counts counts = count_window_configuration(binned, g, window);
    const double all_pairs = 1e4 * 1e4;
    // Nine of the 47 x 47 bins would account for about 4.1e5 of the 1e8 pairs if the entries were
    // spread evenly; the factor 12 leaves room for bins that hold unequal numbers of them.
    EXPECT_LT(static_cast<double>(counts.examined_pairs), 12.0 / (47.0 * 47.0) * all_pairs);
}

}  // namespace
}  // namespace dislocorr
