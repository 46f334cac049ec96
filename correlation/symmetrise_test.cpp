#include "correlation/symmetrise.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dislocorr
