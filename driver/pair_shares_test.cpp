/*
 * Checks that a configuration counted in shares gives the same integers as one counted in a single
 * pass. Both ways start from the same sorted columns, and the shares are accumulated into
 * histograms that begin empty. Positions come from a fixed seed, so a failure can be repeated.
 */
#include "driver/pair_shares.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace dislocorr {
namespace {

// The copy needs a third entry: with three positions the last, at index 2, takes the value of
// index 1, while shorter lists stay as drawn.
std::vector<pos2d> random_positions(std::mt19937_64& engine, std::size_t count) {
    std::uniform_real_distribution<double> coordinate(0.0, 1.0);
    std::vector<pos2d> positions;
    for (std::size_t i = 0; i < count; ++i) {
        positions.push_back({coordinate(engine), coordinate(engine)});
    }
    // Coincident entries, as the copies of a |b| = 2 dislocation: the skip is by index only.
    if (count > 2) positions[count - 1] = positions[1];
    return positions;
}

TEST(PairShares, SharesAddUpToTheWholeConfiguration) {
    const mesh_geometry geometry = make_mesh_geometry(1.0, 1.0, 7, 5);
    struct sizes {
        std::size_t plus;
        std::size_t minus;
    };
    // Empty lists, lists shorter than the number of shares, and longer ones.
    const sizes cases[] = {{0, 0}, {1, 0}, {0, 3}, {2, 1}, {3, 3}, {40, 17}, {61, 64}};
    const std::uint64_t seed = 20240611;
    // One engine runs through the whole table, so a case's positions depend on the cases before
    // it; reordering or inserting sizes changes the later ones.
    std::mt19937_64 engine(seed);
    for (const sizes& size : cases) {
        const std::vector<pos2d> plus = random_positions(engine, size.plus);
        const std::vector<pos2d> minus = random_positions(engine, size.minus);
        const configuration_columns columns = sorted_configuration(plus, minus);
        const configuration_histograms whole = count_configuration_columns(columns, geometry);
        // Five shares exceed the entries of the small cases, so shares without any work have to
        // add nothing.
        for (std::size_t share_count = 1; share_count <= 5; ++share_count) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(size.plus) +
                         " plus, " + std::to_string(size.minus) + " minus, " +
                         std::to_string(share_count) + " shares");
            configuration_histograms sum = empty_histograms(columns, geometry);
            for (std::size_t share = 0; share < share_count; ++share) {
                add_share(sum, count_configuration_share(columns, share, share_count, geometry));
            }
            // The sizes must come out as those of the whole lists, not multiplied by the number of
            // shares.
            EXPECT_EQ(sum.n_plus, size.plus);
            EXPECT_EQ(sum.n_minus, size.minus);
            // The counts are integers, so the order of summation cannot excuse a difference and
            // exact equality is required.
            EXPECT_EQ(sum.pp.counts, whole.pp.counts);
            EXPECT_EQ(sum.pm.counts, whole.pm.counts);
            EXPECT_EQ(sum.mm.counts, whole.mm.counts);
        }
    }
}

}  // namespace
}  // namespace dislocorr
