#include "statistics/mirror_asymmetry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mesh/cell_map.hpp"

namespace dislocorr {
namespace {

TEST(MirrorAsymmetry, TBoundsAreThoseOfTheTables) {
    struct bound_case {
        double p;
        long long observations;  // degrees of freedom + 1
        double t;
    };
    // Two-sided quantiles of Student's t.
    const std::vector<bound_case> cases = {
        {0.05, 11, 2.228},  {0.01, 31, 2.750},     {0.01, 6, 4.032},
        {0.001, 21, 3.850}, {0.05, 100001, 1.960}, {0.001, 6, 6.869},
    };
    for (const bound_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "p " << c.p << ", V " << c.observations);
        EXPECT_NEAR(two_sided_t_bound(c.p, c.observations), c.t, 0.002 * c.t);
    }
}

TEST(MirrorAsymmetry, PairsOfAWindowAreThoseOfTheWholeMeshInsideIt) {
    // Along x on a 6 x 5 mesh: cell k and 6 - k for k = 1, 2 (0 and 3 are their own).
    const mirror_pairs whole = mirror_pairs_along({6, 5, 0, 0, 6, 5}, true);
    EXPECT_EQ(whole.cell.size(), 2u * 5u);
    EXPECT_EQ(whole.cell[0], cell_index(1, 0, 5));
    EXPECT_EQ(whole.mirror[0], cell_index(5, 0, 5));
    // Along y on an odd axis of 5: 1 and 4, 2 and 3.
    const mirror_pairs across = mirror_pairs_along({6, 5, 0, 0, 6, 5}, false);
    EXPECT_EQ(across.cell.size(), 2u * 6u);
    // The block of cells 2 to 4 along x, 1 to 4 along y: the pair (2, 4) along x, in block
    // coordinates (0, 2).
    const mirror_pairs kept = mirror_pairs_along({6, 5, 2, 1, 3, 4}, true);
    ASSERT_EQ(kept.cell.size(), 4u);
    EXPECT_EQ(kept.cell[0], cell_index(0, 0, 4));
    EXPECT_EQ(kept.mirror[0], cell_index(2, 0, 4));
}

// A file's differences taken run by run are those of the pairs one by one, on even and odd
// axes, along x and y, for the whole mesh and for blocks whose mirror pairs leave the block.
TEST(MirrorAsymmetry, DifferencesInRunsAreThoseOfThePairsOneByOne) {
    const std::vector<mirror_block> blocks = {
        {8, 6, 0, 0, 8, 6}, {7, 5, 0, 0, 7, 5}, {1, 9, 0, 0, 1, 9},   {2, 2, 0, 0, 2, 2},
        {9, 8, 2, 1, 5, 6}, {8, 7, 3, 2, 3, 4}, {16, 11, 5, 0, 7, 11}};
    for (const mirror_block& block : blocks) {
        std::vector<double> map(static_cast<std::size_t>(block.N_x * block.N_y));
        // Values whose differences are all distinct, so that a pair taken wrong or not at all
        // shows.
        for (std::size_t k = 0; k < map.size(); ++k) map[k] = 1.0 / (3.0 + double(k * k));
        for (const bool along_x : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << block.mesh_N_x << " x " << block.mesh_N_y << ", block from ("
                         << block.first_x << ", " << block.first_y << "), along "
                         << (along_x ? "x" : "y"));
            const mirror_pairs pairs = mirror_pairs_along(block, along_x);
            mirror_pairs one_by_one = pairs;
            one_by_one.runs.clear();
            std::vector<double> in_runs;
            std::vector<double> expected;
            mirror_differences(pairs, map.data(), in_runs);
            mirror_differences(one_by_one, map.data(), expected);
            EXPECT_EQ(in_runs, expected);
            std::size_t covered = 0;
            for (const mirror_pairs::run& run : pairs.runs) covered += run.length;
            EXPECT_EQ(covered, pairs.cell.size());
            // A row against its mirror row, or a row's half against its reversal: few runs.
            EXPECT_LE(pairs.runs.size(), static_cast<std::size_t>(std::max(block.N_x, 1)));
        }
    }
}

TEST(MirrorAsymmetry, FindsTheLeaningPairOnlyWhereItLeans) {
    // Twenty files of three pairs: the second pair's difference is 1 + noise, the others noise.
    running_statistics differences(3);
    const double noise[] = {0.1,  -0.2, 0.15, -0.05, 0.0, 0.2,   -0.1, 0.05, -0.15, 0.1,
                            -0.1, 0.05, 0.2,  -0.2,  0.1, -0.05, 0.0,  0.15, -0.1,  0.05};
    for (int f = 0; f < 20; ++f) {
        const double values[] = {noise[f], 1.0 + noise[(f + 7) % 20], -noise[(f + 3) % 20]};
        add_observation(differences, values);
    }
    const asymmetry_finding found = largest_asymmetry(differences);
    EXPECT_TRUE(found.significant);
    EXPECT_EQ(found.pair, 1u);
    EXPECT_NEAR(found.difference, 1.01, 1e-12);  // the noise has the mean 0.01
    EXPECT_EQ(found.pairs, 3u);

    running_statistics balanced(2);
    for (int f = 0; f < 20; ++f) {
        const double values[] = {noise[f], noise[(f + 5) % 20]};
        add_observation(balanced, values);
    }
    EXPECT_FALSE(largest_asymmetry(balanced).significant);
    // Too few files for the bound.
    running_statistics few(1);
    for (int f = 0; f < 5; ++f) add_observation(few, std::vector<double>{1.0 + noise[f]});
    EXPECT_FALSE(largest_asymmetry(few).significant);
}

}  // namespace
}  // namespace dislocorr
