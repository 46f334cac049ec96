/*
 * Checks the path from positions to summed maps on small meshes where each expected cell can be
 * worked out by hand. Most cases start from zeroed maps, accumulate one configuration and compare
 * every cell exactly, while the last two look at the normalisation's rounding and at the raw
 * histograms.
 */
#include <gtest/gtest.h>

#include <vector>

#include "correlation/correlation.hpp"

namespace dislocorr {
namespace {

// Unit cells and 100 of them: zero separation falls in cell (5, 5), and the expected estimates are
// whole numbers that compare exactly.
const mesh_geometry ten_by_ten = make_mesh_geometry(10, 10, 10, 10);

correlation_map accumulate(const std::vector<pos2d>& plus, const std::vector<pos2d>& minus,
                           correlation_map& pp, correlation_map& pm, correlation_map& mm) {
    accumulate_configuration(dislocation_lists{plus}, dislocation_lists{minus}, ten_by_ten, pp, pm,
                             mm);
    return pm;
}

// Every cell of a map equals `elsewhere`, except the listed cells.
void expect_cells(const correlation_map& map, double elsewhere,
                  std::vector<std::pair<std::pair<int, int>, double>> special) {
    for (int ix = 0; ix < 10; ++ix) {
        for (int iy = 0; iy < 10; ++iy) {
            double expected = elsewhere;
            for (const auto& [cell, value] : special) {
                if (cell.first == ix && cell.second == iy) expected = value;
            }
            EXPECT_EQ(map[0][0][ix][iy], expected) << "cell " << ix << "," << iy;
        }
    }
}

TEST(PairEstimate, OnePlusOneMinusCountsTheSeparationFromPlusToMinus) {
    correlation_map pp = make_correlation_map(10, 10);
    correlation_map pm = make_correlation_map(10, 10);
    correlation_map mm = make_correlation_map(10, 10);
    accumulate({{1, 1}}, {{3, 1}}, pp, pm, mm);
    // The separation (2, 0) lands two cells past the centre on x, and 1 * 100 / (1 * 1) - 1 is 99.
    // Counting from minus to plus would fill (3, 5) instead.
    expect_cells(pm, -1, {{{7, 5}, 99}});
    // One entry has no pair with itself, yet its kind is still normalised by 1 * 1, so every cell
    // drops to -1.
    expect_cells(pp, -1, {});
    expect_cells(mm, -1, {});
}

TEST(PairEstimate, CopiesOfOneDislocationPairAtZeroSeparation) {
    correlation_map pp = make_correlation_map(10, 10);
    correlation_map pm = make_correlation_map(10, 10);
    correlation_map mm = make_correlation_map(10, 10);
    accumulate({{2, 3}, {2, 3}}, {}, pp, pm, mm);
    // 2 pairs * 100 cells / (2 * 2) - 1; the normaliser is n * n, not n * (n - 1).
    expect_cells(pp, -1, {{{5, 5}, 49}});
    expect_cells(pm, 0, {});
    expect_cells(mm, 0, {});
}

TEST(PairEstimate, KindsWithoutEntriesLeaveTheirMapsAlone) {
    correlation_map pp = make_correlation_map(10, 10);
    correlation_map pm = make_correlation_map(10, 10);
    correlation_map mm = make_correlation_map(10, 10);
    accumulate({}, {{1, 1}, {4, 4}}, pp, pm, mm);
    // With no plus entries these kinds have no estimate, so the maps keep their starting 0 instead
    // of falling to -1.
    expect_cells(pp, 0, {});
    expect_cells(pm, 0, {});
    // Minus-minus pairs (3, 3) and (-3, -3): cells 8 and 2 on both axes, 1 * 100 / 4 - 1.
    expect_cells(mm, -1, {{{8, 8}, 24}, {{2, 2}, 24}});
    // Adds to the maps already filled above: an empty configuration must leave mm exactly as it
    // was.
    accumulate({}, {}, pp, pm, mm);
    expect_cells(mm, -1, {{{8, 8}, 24}, {{2, 2}, 24}});
}

TEST(PairEstimate, MultipliesByTheCellCountBeforeDividing) {
    // With 3 x 1 pairs over 7 cells, count * 7 / 3 and count * (7 / 3) round differently.
    const mesh_geometry g = make_mesh_geometry(1, 1, 7, 1);
    // Filled by hand, since only the arithmetic matters: one count in cell 0, normalised by 3 * 1.
    pair_histogram h(7, 1);
    h.at(0, 0) = 1;
    correlation_map map = make_correlation_map(7, 1);
    add_pair_estimate(h, 3, 1, g.cell_count, map);
    EXPECT_EQ(map[0][0][0][0], (1.0 * 7.0) / 3.0 - 1.0);
    EXPECT_EQ(map[0][0][1][0], -1.0);
}

// On ten cells the mirror of cell 7 is 3, as separations 2 and -2 fall there, while cells 0 and 5
// are their own mirrors; the outer % 10 brings 10 back to 0.
TEST(PairCounting, HistogramTotalsAndMirrorCells) {
    const std::vector<pos2d> plus = {{0.3, 7.1}, {9.9, 0.2}, {5.03, 5.01}, {2.25, 8.41}};
    const std::vector<pos2d> minus = {{1, 1}, {6.5, 3.3}};
    const configuration_histograms h = count_configuration_pairs(plus, minus, ten_by_ten);
    std::uint64_t pp_total = 0;
    std::uint64_t pm_total = 0;
    std::uint64_t mm_total = 0;
    for (int ix = 0; ix < 10; ++ix) {
        for (int iy = 0; iy < 10; ++iy) {
            pp_total += h.pp.at(ix, iy);
            pm_total += h.pm.at(ix, iy);
            mm_total += h.mm.at(ix, iy);
            // Plus-plus pairs are counted both ways; off the cell boundaries (none of these
            // separations lies on one) the two land in mirror cells.
            EXPECT_EQ(h.pp.at(ix, iy), h.pp.at((10 - ix) % 10, (10 - iy) % 10));
        }
    }
    // Like-sign totals are n * (n - 1), since ordered pairs count and an entry never pairs with
    // itself; plus-minus pairs are counted once, from plus to minus.
    EXPECT_EQ(pp_total, 4u * 3u);
    EXPECT_EQ(pm_total, 4u * 2u);
    EXPECT_EQ(mm_total, 2u * 1u);
}

}  // namespace
}  // namespace dislocorr
