// The scalar decisions of the SIMD row loop, which choose the shortest exact path for a block and
// for a row's chunk: a wrong choice would give wrong cells only for rare positions.
#define DISLOCORR_KERNEL_TARGET
#include "counting/pair_kernel_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dislocorr::simd_rows {
namespace {

value_range from_to(double low, double high) {
    return {low, high, true};
}

TEST(WithinOneWrap, AcceptsDifferencesStrictlyWithinOneAndAHalfBoxLengths) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 1.5 * (1 + 2^-52) lies between two doubles: the one below is within, the one above not.
    const double L_odd = 1 + 0x1p-52;
    struct bound_case {
        const char* name;
        double L;
        value_range first;
        value_range second;
        bool within;
    };
    const bound_case cases[] = {
        {"box", 1, from_to(0, 0.99), from_to(0.01, 0.98), true},
        {"just below 1.5 L", 1, from_to(0, 0), from_to(-0.5, std::nextafter(1.5, 0.0)), true},
        {"1.5 L", 1, from_to(0, 0), from_to(0, 1.5), false},
        {"-1.5 L", 1, from_to(0, 0), from_to(-1.5, 0), false},
        {"rows spread", 1, from_to(-0.75, 0.75), from_to(0, 0.75), false},
        {"below an odd 1.5 L", L_odd, from_to(0, 0), from_to(0, 1.5 + 0x1p-52), true},
        {"above an odd 1.5 L", L_odd, from_to(0, 0), from_to(0, 1.5 + 0x1p-51), false},
        {"NaN", 1, from_to(0, 0), {nan, nan, false}, false},
        {"no rows", 1, {0, 0, false}, from_to(0, 0.5), false},
        {"infinite", 1, from_to(0, 0), from_to(0, std::numeric_limits<double>::infinity()), false},
        {"1.5 L beyond the doubles", 1.5e308, from_to(0, 0), from_to(0, 1), false},
    };
    for (const bound_case& c : cases) {
        EXPECT_EQ(within_one_wrap(c.first, c.second, make_mesh_axis(c.L, 4)), c.within) << c.name;
    }
    // A mesh whose half_L is not normdist's 0.5 * L takes the general path.
    EXPECT_FALSE(within_one_wrap(from_to(0, 0), from_to(0, 0.5), mesh_axis{1, 0.25, 0.25, 4}));
}

TEST(ShiftedRowPath, OneBranchOfNormdistBelowTheTopHalfCell) {
    // L = 1, N = 4: cells of 0.25, the top half cell [0.375, 0.5) folds into cell 0.
    const axis_scalars a = scalars_of(make_mesh_axis(1, 4));
    struct range_case {
        const char* name;
        double low;
        double high;
        bool shifted;
        double shift;
    };
    const range_case cases[] = {
        {"inside", -0.5, 0.3, true, 0.0},
        {"inside below the top half cell", -0.2, 0.37, true, 0.0},
        {"reaching the top half cell", -0.2, 0.375, false, 0.0},
        {"across -L/2", -0.6, 0.1, false, 0.0},
        {"below", -1.2, -0.7, true, 1.0},
        {"below into the top half cell", -1.2, -0.6, false, 0.0},
        {"above", 0.5, 1.2, true, -1.0},
        {"across L/2", 0.4, 0.6, false, 0.0},
    };
    for (const range_case& c : cases) {
        double shift = 99;
        EXPECT_EQ(shifted_row_path<quotient_form::multiply>(c.low, c.high, a, shift), c.shifted)
            << c.name;
        if (c.shifted) {
            EXPECT_EQ(shift, c.shift) << c.name;
        }
    }
}

}  // namespace
}  // namespace dislocorr::simd_rows
