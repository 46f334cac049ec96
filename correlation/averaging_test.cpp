#include <gtest/gtest.h>

#include "correlation/correlation.hpp"

namespace dislocorr {
namespace {

// A map whose every cell is distinct, so a wrong mirror index shows.
correlation_map numbered_map(int n_x, int n_y) {
    correlation_map map = make_correlation_map(n_x, n_y);
    for (int ix = 0; ix < n_x; ++ix) {
        for (int iy = 0; iy < n_y; ++iy) map[0][0][ix][iy] = 1.0 + ix * 0.37 + iy * iy * 1.13;
    }
    return map;
}

struct symmetrised {
    correlation_map pp, pm, mm;
    double_vector pp_integral{0.0}, pm_integral{0.0}, mm_integral{0.0};
};

symmetrised symmetrise(const correlation_map& m, int n_x, int n_y) {
    symmetrised s{make_correlation_map(n_x, n_y), make_correlation_map(n_x, n_y),
                  make_correlation_map(n_x, n_y)};
    symmetrise_maps(m, m, m, s.pp, s.pm, s.mm, n_x, n_y, static_cast<double>(n_x * n_y),
                    s.pp_integral, s.pm_integral, s.mm_integral);
    return s;
}

TEST(Symmetrise, MirrorCellsInTheirSummationOrder) {
    const correlation_map m = numbered_map(10, 10);
    const double_matrix& M = m[0][0];
    const symmetrised s = symmetrise(m, 10, 10);
    const double_matrix& S = s.pm[0][0];
    EXPECT_EQ(S[3][7], 0.25 * (((M[3][7] + M[7][3]) + M[7][7]) + M[3][3]));
    EXPECT_EQ(S[0][4], 0.5 * (M[0][4] + M[0][6]));
    EXPECT_EQ(S[2][0], 0.5 * (M[2][0] + M[8][0]));
    EXPECT_EQ(S[5][5], 0.25 * (((M[5][5] + M[5][5]) + M[5][5]) + M[5][5]));
    EXPECT_EQ(S[0][0], M[0][0]);
    EXPECT_EQ(s.pp[0][0], S);
    EXPECT_EQ(s.mm[0][0], S);
}

TEST(Symmetrise, SmallMeshes) {
    {
        SCOPED_TRACE("N_x = 1");
        const correlation_map m = numbered_map(1, 4);
        const double_matrix& M = m[0][0];
        const symmetrised s = symmetrise(m, 1, 4);
        const double_matrix& S = s.pp[0][0];
        EXPECT_EQ(S[0][0], M[0][0]);
        EXPECT_EQ(S[0][1], 0.5 * (M[0][1] + M[0][3]));
        EXPECT_EQ(S[0][2], 0.5 * (M[0][2] + M[0][2]));
    }
    {
        SCOPED_TRACE("N_x = N_y = 1");
        const correlation_map m = numbered_map(1, 1);
        EXPECT_EQ(symmetrise(m, 1, 1).pp[0][0][0][0], m[0][0][0][0]);
    }
    {
        SCOPED_TRACE("N_x = 2");
        const correlation_map m = numbered_map(2, 3);
        const double_matrix& M = m[0][0];
        const symmetrised s = symmetrise(m, 2, 3);
        const double_matrix& S = s.pp[0][0];
        EXPECT_EQ(S[1][1], 0.25 * (((M[1][1] + M[1][2]) + M[1][1]) + M[1][2]));
        EXPECT_EQ(S[1][0], 0.5 * (M[1][0] + M[1][0]));
    }
}

TEST(Symmetrise, IntegralSumsColumnByColumn) {
    const correlation_map m = numbered_map(3, 2);
    const symmetrised s = symmetrise(m, 3, 2);
    double expected = 0.0;
    for (int iy = 0; iy < 2; ++iy) {
        for (int ix = 0; ix < 3; ++ix) expected = (s.pp[0][0][ix][iy] / 6.0) + expected;
    }
    EXPECT_EQ(s.pp_integral[0], expected);
}

TEST(Average, DividesEveryCellAndSumsTheIntegralsColumnByColumn) {
    correlation_map pp = numbered_map(3, 2);
    correlation_map pm = numbered_map(3, 2);
    correlation_map mm = make_correlation_map(3, 2);
    const correlation_map before = numbered_map(3, 2);
    double_matrix pp_integral{{0.0}}, pm_integral{{0.0}}, mm_integral{{0.0}};
    average_maps(pp, pm, mm, 3, 6.0, pp_integral, pm_integral, mm_integral);
    double expected = 0.0;
    for (int iy = 0; iy < 2; ++iy) {
        for (int ix = 0; ix < 3; ++ix) {
            EXPECT_EQ(pp[0][0][ix][iy], before[0][0][ix][iy] / 3.0);
            expected = (pp[0][0][ix][iy] / 6.0) + expected;
        }
    }
    EXPECT_EQ(pp_integral[0][0], expected);
    EXPECT_EQ(pm_integral[0][0], expected);
    EXPECT_EQ(mm_integral[0][0], 0.0);
}

}  // namespace
}  // namespace dislocorr
