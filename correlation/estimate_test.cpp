#include "correlation/estimate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "counting/pair_blocks.hpp"

namespace dislocorr {
namespace {

const mesh_geometry ten_by_ten = make_mesh_geometry(10, 10, 10, 10);

// The estimates of one configuration on the 10 x 10 mesh of a 10 x 10 box, added to zero maps.
per_kind<cell_map> estimated_maps(const std::vector<pos2d>& plus, const std::vector<pos2d>& minus) {
    per_kind<cell_map> sums = each_kind(cell_map(10, 10));
    const configuration_columns columns = sorted_configuration(plus, minus);
    add_configuration_estimates(
        estimate_configuration(count_configuration_columns(columns, ten_by_ten)), sums);
    return sums;
}

// Every cell of a map equals `elsewhere`, except the listed cells.
void expect_cells(const cell_map& map, double elsewhere,
                  const std::vector<std::pair<std::pair<int, int>, double>>& special) {
    for (int ix = 0; ix < 10; ++ix) {
        for (int iy = 0; iy < 10; ++iy) {
            double expected = elsewhere;
            for (const auto& [cell, value] : special) {
                if (cell.first == ix && cell.second == iy) expected = value;
            }
            EXPECT_EQ(map(ix, iy), expected) << "cell " << ix << "," << iy;
        }
    }
}

TEST(PairEstimate, OnePlusOneMinusCountsTheSeparationFromPlusToMinus) {
    const per_kind<cell_map> maps = estimated_maps({{1, 1}}, {{3, 1}});
    expect_cells(maps[pair_kind::pm], -1, {{{7, 5}, 99}});
    expect_cells(maps[pair_kind::pp], -1, {});
    expect_cells(maps[pair_kind::mm], -1, {});
}

TEST(PairEstimate, CopiesOfOneDislocationPairAtZeroSeparation) {
    const per_kind<cell_map> maps = estimated_maps({{2, 3}, {2, 3}}, {});
    // 2 pairs * 100 cells / (2 * 2) - 1; the normaliser is n * n, not n * (n - 1).
    expect_cells(maps[pair_kind::pp], -1, {{{5, 5}, 49}});
    expect_cells(maps[pair_kind::pm], 0, {});
    expect_cells(maps[pair_kind::mm], 0, {});
}

TEST(PairEstimate, KindsWithoutEntriesLeaveTheirMapsAlone) {
    per_kind<cell_map> maps = estimated_maps({}, {{1, 1}, {4, 4}});
    expect_cells(maps[pair_kind::pp], 0, {});
    expect_cells(maps[pair_kind::pm], 0, {});
    // Minus-minus pairs (3, 3) and (-3, -3): cells 8 and 2 on both axes, 1 * 100 / 4 - 1.
    expect_cells(maps[pair_kind::mm], -1, {{{8, 8}, 24}, {{2, 2}, 24}});
    add_configuration_estimates(estimate_configuration(empty_histograms({}, ten_by_ten)), maps);
    expect_cells(maps[pair_kind::mm], -1, {{{8, 8}, 24}, {{2, 2}, 24}});
}

TEST(PairEstimate, MultipliesByTheCellCountBeforeDividingByTheKindsPairs) {
    // A 3 x 1 mesh and 5 plus, 6 minus entries: pp pairs normalise by 25, pm by 30, mm by 36.
    // For these counts count * 3 / pairs differs from count * (3 / pairs) and from
    // (count / pairs) * 3 in the last bit, and from a normaliser of another kind by more.
    struct order_case {
        pair_kind kind;
        std::uint64_t count;
        double expected;     // (count * 3) / pairs - 1
        double other_order;  // count * (3 / pairs) - 1
    };
    const order_case cases[] = {
        {pair_kind::pp, 15, 0.8, 0.7999999999999998},
        {pair_kind::pm, 6, -0.4, -0.3999999999999999},
        {pair_kind::mm, 17, 0.41666666666666674, 0.4166666666666665},
    };
    configuration_histograms histograms{each_kind(pair_histogram(3, 1)), 5, 6};
    for (const order_case& c : cases) histogram_of(histograms, c.kind)(1, 0) = c.count;
    const configuration_estimates estimates = estimate_configuration(histograms);
    for (const order_case& c : cases) {
        SCOPED_TRACE(kind_name(c.kind));
        ASSERT_TRUE(estimates[c.kind].has_value());
        EXPECT_NE(c.expected, c.other_order);
        EXPECT_EQ((*estimates[c.kind])(1, 0), c.expected);
        EXPECT_EQ((*estimates[c.kind])(0, 0), -1.0);
    }
}

// The estimates straight from the kernel's 32-bit counts, each count's estimate taken from a table
// or computed cell by cell, four cells a vector or one by one, are the bits of the estimates of
// the 64-bit histograms, written into new maps or added to running sums.
TEST(PairEstimate, FromColumnsAreTheBitsOfTheHistogramEstimates) {
    struct estimate_case {
        const char* name;
        std::size_t plus, minus;
        int N_x, N_y;
        int spots;  // the entries on this many points, or spread out if 0
    };
    // Few pairs on many cells (counts looked up), many pairs on few cells (counts beside the
    // cell count: computed per cell), few pairs crowded into a few cells (counts beyond the
    // table among looked-up ones, on a cell count that is no multiple of four), a single cell,
    // and a kind without pairs.
    const estimate_case cases[] = {{"sparse", 60, 45, 32, 24, 0},
                                   {"dense", 400, 300, 4, 3, 0},
                                   {"crowded", 70, 50, 31, 23, 3},
                                   {"one cell", 30, 20, 1, 1, 0},
                                   {"no minus", 50, 0, 8, 8, 0},
                                   // A count beyond 16 bits among looked-up ones.
                                   {"one crowded spot", 300, 10, 64, 64, 1}};
    const std::uint64_t seed = 77;
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> coordinate(0.0, 3.0);
    for (const estimate_case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
        std::vector<pos2d> plus(c.plus);
        std::vector<pos2d> minus(c.minus);
        std::vector<pos2d> spots(static_cast<std::size_t>(c.spots));
        for (pos2d& p : spots) p = {coordinate(engine), coordinate(engine)};
        const auto place = [&](std::vector<pos2d>& entries) {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                entries[i] = spots.empty() ? pos2d{coordinate(engine), coordinate(engine)}
                                           : spots[i % spots.size()];
            }
        };
        place(plus);
        place(minus);
        const mesh_geometry geometry = make_mesh_geometry(3.0, 3.0, c.N_x, c.N_y);
        const configuration_columns columns = sorted_configuration(plus, minus);
        const configuration_histograms histograms = count_configuration_columns(columns, geometry);
        const configuration_estimates expected = estimate_configuration(histograms);
        const configuration_estimates actual = estimate_configuration_columns(columns, geometry);
        for (const pair_kind kind : pair_kinds) {
            ASSERT_EQ(actual[kind].has_value(), expected[kind].has_value()) << kind_name(kind);
            if (!expected[kind]) continue;
            const double cells = static_cast<double>(expected[kind]->cells.size());
            const std::size_t n_a = kind == pair_kind::mm ? c.minus : c.plus;
            const std::size_t n_b = kind == pair_kind::pp ? c.plus : c.minus;
            const double pairs = static_cast<double>(n_a * n_b);
            for (std::size_t cell = 0; cell < expected[kind]->cells.size(); ++cell) {
                const double count = static_cast<double>(histograms.counts[kind].counts[cell]);
                ASSERT_EQ(expected[kind]->cells[cell], count * cells / pairs - 1.0)
                    << kind_name(kind) << " cell " << cell;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(actual[kind]->cells[cell]),
                          std::bit_cast<std::uint64_t>(expected[kind]->cells[cell]))
                    << kind_name(kind) << " cell " << cell;
            }
        }
        // The deferred estimates, made whole and added in two ranges split at an odd cell.
        const deferred_estimates deferred = deferred_configuration_columns(columns, geometry);
        for (const pair_kind kind : pair_kinds) {
            cell_map scratch;
            const cell_map* map = deferred_map(deferred, kind, scratch, c.N_x, c.N_y);
            ASSERT_EQ(map != nullptr, expected[kind].has_value()) << kind_name(kind);
            if (map == nullptr) continue;
            for (std::size_t cell = 0; cell < map->cells.size(); ++cell) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(map->cells[cell]),
                          std::bit_cast<std::uint64_t>(expected[kind]->cells[cell]))
                    << kind_name(kind) << " deferred, cell " << cell;
            }
        }
        per_kind<cell_map> expected_sums = each_kind(cell_map(c.N_x, c.N_y));
        for (cell_map& map : expected_sums.values) map.cells.assign(map.cells.size(), 0.1);
        per_kind<cell_map> actual_sums = expected_sums;
        per_kind<cell_map> deferred_sums = expected_sums;
        add_configuration_estimates(expected, expected_sums);
        const std::size_t cells = expected_sums[pair_kind::pp].cells.size();
        owing_maps owing(cells);
        add_configuration_columns_estimates(columns, geometry, actual_sums, owing);
        settle_maps(actual_sums, owing);
        const std::size_t split = std::min((cells / 2) | 1, cells);
        owing_maps ranges_owing(cells);
        for (const pair_kind kind : pair_kinds) {
            owed_additions second_range = ranges_owing.owed[kind];
            const deferred_estimates* file = &deferred;
            add_deferred_files({&file, 1}, kind, 0, split, deferred_sums, ranges_owing.owed[kind]);
            add_deferred_files({&file, 1}, kind, split, cells, deferred_sums, second_range);
            settle_owed_additions(deferred_sums[kind], 0, split, ranges_owing.owed[kind]);
            settle_owed_additions(deferred_sums[kind], split, cells, second_range);
        }
        for (const pair_kind kind : pair_kinds) {
            for (std::size_t cell = 0; cell < expected_sums[kind].cells.size(); ++cell) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(actual_sums[kind].cells[cell]),
                          std::bit_cast<std::uint64_t>(expected_sums[kind].cells[cell]))
                    << kind_name(kind) << " sum, cell " << cell;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(deferred_sums[kind].cells[cell]),
                          std::bit_cast<std::uint64_t>(expected_sums[kind].cells[cell]))
                    << kind_name(kind) << " deferred sum, cell " << cell;
            }
        }
    }
}

}  // namespace
}  // namespace dislocorr
