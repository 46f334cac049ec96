// The scalar decisions of the SIMD row loop, which choose the shortest exact path for a block and
// for a row's chunk: a wrong choice would give wrong cells only for rare positions.
#define DISLOCORR_KERNEL_TARGET
#include "counting/pair_kernel_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace dislocorr::simd_rows {
namespace {

// The third member is true here. The NaN and empty-list cases write their ranges out with false
// instead, and both must be refused.
value_range from_to(double low, double high) {
    return {low, high, true};
}

// What counts is the extreme differences of the two ranges, not either range alone. In "rows
// spread" no coordinate exceeds 0.75 in size, yet 0.75 - (-0.75) reaches 1.5, so the case is
// refused.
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
    // For L_odd the product 1.5 * L is a tie that rounds up to 1.5 + 2^-51, so a strict comparison
    // still accepts 1.5 + 2^-52. For L = 1.5e308 the product overflows to infinity, and even a
    // difference of 1 must be refused.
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

// A range qualifies only if one shift serves all of it and the shifted values stay below 0.375.
// From -1.2 to -0.7, adding 1 gives -0.2 to 0.3, which passes; with -0.6 as the upper end it gives
// 0.4, which does not.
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
        // No case expects 99, so a call that accepts the range without setting the shift fails
        // below.
        double shift = 99;
        EXPECT_EQ(shifted_row_path<quotient_form::multiply>(c.low, c.high, a, shift), c.shifted)
            << c.name;
        // In refused cases the 0.0 in the table is only a filler and is not compared.
        if (c.shifted) {
            EXPECT_EQ(shift, c.shift) << c.name;
        }
    }
}

// With 4-byte counts, 512 x 256 cells take 512 KiB, twice the band, and get four slabs; 1,024 x
// 1,024 take 4 MiB and get 32. Seven rows of x allow at most three slabs of two rows, fewer than
// four, so that mesh stays whole.
TEST(SlabCount, SlabsWhereTheCountsOutgrowTheBandAndEachCellHasAPair) {
    struct mesh_case {
        const char* name;
        int N_x;
        int N_y;
        std::uint64_t pairs;
        std::size_t slabs;
    };
    // More than the 2^28 cells of the largest mesh here, so the number of pairs limits none of the
    // cases that use it.
    const std::uint64_t many = std::uint64_t{1} << 40;
    const mesh_case cases[] = {
        {"counts of 256 KiB fit the band", 256, 256, many, 1},
        {"1,024 x 1,024", 1024, 1024, many, 32},
        {"one pair a cell", 1024, 1024, std::uint64_t{1} << 20, 32},
        {"fewer pairs than cells", 1024, 1024, (std::uint64_t{1} << 20) - 1, 1},
        {"twice the band: four slabs", 512, 256, many, 4},
        {"just over the band: too few slabs to help", 256, 257, many, 1},
        {"at least two rows of x a slab", 8, 32768, many, 4},
        {"too few rows of x for four slabs", 7, 65536, many, 1},
        {"one row of x", 1, 1 << 20, many, 1},
        {"at most 512 slabs", 16384, 16384, many, 512},
    };
    for (const mesh_case& c : cases) {
        EXPECT_EQ(slab_count(make_mesh_geometry(1, 1, c.N_x, c.N_y), c.pairs), c.slabs) << c.name;
    }
}

// Slab s holds the entries from starts[s] up to, but not including, starts[s + 1]. Starts that
// never decrease and run from begin to the list's end put each entry in exactly one slab, so even
// unsorted input loses or repeats none.
TEST(SlabStarts, PartTheEntriesAtTheCutsInAnyOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct list_case {
        const char* name;
        std::vector<double> x;
        std::size_t begin;
        std::vector<std::size_t> starts;  // four slabs of width 0.25 from 0
    };
    const list_case cases[] = {
        {"sorted", {0.1, 0.2, 0.3, 0.6, 0.9}, 0, {0, 2, 3, 4, 5}},
        {"on the cuts: the upper slab", {0, 0.25, 0.5, 0.75}, 0, {0, 1, 2, 3, 4}},
        {"empty slabs", {0.9, 0.95}, 0, {0, 0, 0, 0, 2}},
        {"beyond the box and NaN: the last slab", {-0.5, 0.1, 1.5, nan}, 0, {0, 2, 2, 2, 4}},
        {"unsorted: still a partition", {0.9, 0.1, 0.6, 0.2}, 0, {0, 0, 0, 0, 4}},
        {"from a block's first row", {0.1, 0.2, 0.3, 0.6}, 2, {2, 2, 3, 4, 4}},
        {"no entries", {}, 0, {0, 0, 0, 0, 0}},
    };
    for (const list_case& c : cases) {
        // Four slabs need five starts, the last one closing the final slab.
        std::vector<std::size_t> starts(5);
        // Starts are indices into the whole list, not offsets from begin: with begin 2, the entry
        // 0.3 at index 2 gives slab 1 the range 2 to 3.
        slab_starts(c.x.data(), c.begin, c.x.size(), {0.0, 0.25, 4}, starts.data());
        EXPECT_EQ(starts, c.starts) << c.name;
    }
}

}  // namespace
}  // namespace dislocorr::simd_rows
