#include "mesh/binning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dislocorr {
namespace {

struct binning_case {
    double L;
    int N;
    double raw;
    double wrapped;
    int cell;
};

int cell_of(double raw, double L, int N) {
    return mesh_cell(raw, make_mesh_axis(L, N));
}

TEST(Binning, WorkedTableOfOneAxis) {
    const binning_case cases[] = {
        {10, 10, -16, -6, 0},
        {10, 10, -9, 1, 6},
        {10, 10, -7, 3, 8},
        {10, 10, -5, -5, 0},
        {10, 10, -4.6, -4.6, 0},
        {10, 10, -4.5, -4.5, 1},
        {10, 10, -0.6, -0.6, 4},
        {10, 10, -0.5, -0.5, 5},
        {10, 10, 0, 0, 5},
        {10, 10, 0.49, 0.49, 5},
        {10, 10, 0.5, 0.5, 6},
        {10, 10, 4.4, 4.4, 9},
        {10, 10, 4.5, 4.5, 0},
        {10, 10, 4.9, 4.9, 0},
        {10, 10, 5, -5, 0},
        {10, 10, 7, -3, 2},
        {10, 10, 16, 6, 9},
        // Odd N: zero separation sits on a boundary and the rounding decides.
        {10, 5, 0, 0, 3},
        {1, 5, 0, 0, 2},
        {10, 5, -4.5, -4.5, 0},
        {10, 5, -3, -3, 1},
        {10, 5, 4.5, 4.5, 0},
        // N = 1 puts everything in cell 0, the clamp above the box included.
        {10, 1, 3, 3, 0},
        {10, 1, -16, -6, 0},
        {10, 1, 16, 6, 0},
        // Exactly 3L/2 wraps to +L/2, which the clamp sends to the last cell; -L wraps to 0.
        {10, 10, 15, 5, 9},
        {10, 10, -10, 0, 5},
        {10, 4, -10, 0, 2},
    };
    for (const binning_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "L=" << c.L << " N=" << c.N << " d=" << c.raw);
        EXPECT_EQ(normdist(c.raw, c.L), c.wrapped);
        EXPECT_EQ(cell_of(c.raw, c.L, c.N), c.cell);
    }
}

TEST(Binning, NaNSeparationGoesToCellZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(normdist(nan, 10)));
    EXPECT_EQ(mesh_bin(nan, make_mesh_axis(10, 10)), 0);
}

TEST(Binning, InfiniteSeparationsClampToTheEnds) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(cell_of(inf, 10, 10), 9);
    EXPECT_EQ(cell_of(-inf, 10, 10), 0);
}

}  // namespace
}  // namespace dislocorr
