#include "correlation/averaging.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

namespace dislocorr {
namespace {

TEST(Average, DividesEveryCellOfEveryKindByTheFileCount) {
    per_kind<cell_map> sums = each_kind(cell_map(3, 2));
    sums[pair_kind::pp](2, 1) = 1.0;
    sums[pair_kind::pm](0, 1) = -2.0;
    sums[pair_kind::mm](1, 0) = 0.5;
    average_maps(sums, 3);
    EXPECT_EQ(sums[pair_kind::pp](2, 1), 1.0 / 3.0);
    EXPECT_EQ(sums[pair_kind::pm](0, 1), -2.0 / 3.0);
    EXPECT_EQ(sums[pair_kind::mm](1, 0), 0.5 / 3.0);
    EXPECT_EQ(sums[pair_kind::pp](0, 0), 0.0);
}

TEST(Integral, SumsTheCellsOverTheCellCountColumnByColumn) {
    // On this 3 x 2 map the sum of cell / 6 taken column by column (iy outer, ix inner) is
    // 0.24999999999999997; row by row, or summing first and dividing once, it is 0.25.
    cell_map map(3, 2);
    map(0, 0) = 0.1;
    map(0, 1) = 0.1;
    map(1, 0) = 0.2;
    map(1, 1) = 0.2;
    map(2, 0) = 0.7;
    map(2, 1) = 0.2;
    EXPECT_EQ(integral_of(map), 0.24999999999999997);

    run_maps maps{each_kind(cell_map(3, 2)), each_kind(cell_map(3, 2))};
    maps.plain[pair_kind::pm] = map;
    maps.symmetrised[pair_kind::mm] = map;
    const run_integrals integrals = integrals_of(maps);
    EXPECT_EQ(integrals.plain[pair_kind::pm], 0.24999999999999997);
    EXPECT_EQ(integrals.symmetrised[pair_kind::mm], 0.24999999999999997);
    EXPECT_EQ(integrals.plain[pair_kind::pp], 0.0);
    EXPECT_EQ(integrals.symmetrised[pair_kind::pm], 0.0);
}

// The column walk as written out: each cell over the cell count, added in column order.
double integral_walking_columns(const cell_map& map) {
    double integral = 0.0;
    for (int iy = 0; iy < map.N_y; ++iy) {
        for (int ix = 0; ix < map.N_x; ++ix) {
            integral = (map(ix, iy) / map.cell_count()) + integral;
        }
    }
    return integral;
}

TEST(Integral, GivesTheColumnWalksBitsOnMeshesWhoseColumnsLeaveShortStrips) {
    // Meshes of fewer columns than a strip, whole strips, and a short last strip; values whose
    // sum depends on the order of its terms.
    for (const auto& [N_x, N_y] : {std::pair{1, 1}, std::pair{5, 3}, std::pair{2, 8},
                                   std::pair{7, 16}, std::pair{9, 17}, std::pair{64, 23}}) {
        cell_map map(N_x, N_y);
        for (std::size_t k = 0; k < map.cells.size(); ++k) {
            map.cells[k] = (k % 3 == 0 ? 1e16 : -0.7) * static_cast<double>(k % 11) + 0.1;
        }
        EXPECT_EQ(integral_of(map), integral_walking_columns(map)) << N_x << " x " << N_y;
    }
}

}  // namespace
}  // namespace dislocorr
