// The blocks of rows and the shares dealt to ranks add up, in integers, to the histograms of the
// plain pair loop, whatever the block size or the number of shares.
#include "counting/pair_blocks.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "counting/pair_histogram.hpp"
#include "counting/pair_shares.hpp"

namespace dislocorr {
namespace {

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

void expect_counts(const configuration_histograms& actual,
                   const per_kind<pair_histogram>& expected) {
    for (const pair_kind kind : pair_kinds) {
        EXPECT_EQ(actual.counts[kind].counts, expected[kind].counts) << kind_name(kind);
    }
}

struct mesh_case {
    double L_x, L_y;
    int N_x, N_y;
};

// Self pairs are counted and taken back out of the cell of a zero separation: meshes where that
// cell lies elsewhere (even and odd N, cells that are no power of two, a single cell).
const mesh_case meshes[] = {{1.0, 1.0, 16, 8}, {3.0, 2.5, 7, 5}, {1.0, 1.0, 1, 1}};

TEST(PairBlocks, BlocksAndSharesAddUpToThePlainPairLoop) {
    for (const mesh_case& mesh : meshes) {
        const mesh_geometry geometry = make_mesh_geometry(mesh.L_x, mesh.L_y, mesh.N_x, mesh.N_y);
        struct sizes {
            std::size_t plus;
            std::size_t minus;
        };
        // Empty lists, lists shorter than the number of shares or blocks, and longer ones.
        const sizes cases[] = {{0, 0}, {1, 0}, {0, 3}, {2, 1}, {3, 3}, {40, 17}, {301, 122}};
        const std::uint64_t seed = 20240611;
        std::mt19937_64 engine(seed);
        for (const sizes& size : cases) {
            const std::vector<pos2d> plus = random_positions(engine, size.plus);
            const std::vector<pos2d> minus = random_positions(engine, size.minus);
            per_kind<pair_histogram> expected = each_kind(pair_histogram(mesh.N_x, mesh.N_y));
            count_pairs(plus, plus, true, geometry, expected[pair_kind::pp]);
            count_pairs(plus, minus, false, geometry, expected[pair_kind::pm]);
            count_pairs(minus, minus, true, geometry, expected[pair_kind::mm]);
            const configuration_columns columns = sorted_configuration(plus, minus);
            const std::string sizes_text = "mesh " + std::to_string(mesh.N_x) + " x " +
                                           std::to_string(mesh.N_y) + ", seed " +
                                           std::to_string(seed) + ", " + std::to_string(size.plus) +
                                           " plus, " + std::to_string(size.minus) + " minus";
            {
                SCOPED_TRACE(sizes_text + ", whole");
                const configuration_histograms whole =
                    count_configuration_columns(columns, geometry);
                EXPECT_EQ(whole.n_plus, size.plus);
                EXPECT_EQ(whole.n_minus, size.minus);
                expect_counts(whole, expected);
            }
            for (const std::uint64_t pairs_per_block : {1, 500, 4000}) {
                SCOPED_TRACE(sizes_text + ", blocks of " + std::to_string(pairs_per_block));
                configuration_histograms split = empty_histograms(columns, geometry);
                std::vector<std::uint32_t> scratch;
                for (const kind_block& block : split_configuration(columns, pairs_per_block)) {
                    count_block(columns, block, geometry, kernel_for(selected_kernel_isa()),
                                scratch, split);
                }
                expect_counts(split, expected);
            }
            for (std::size_t share_count = 1; share_count <= 5; ++share_count) {
                SCOPED_TRACE(sizes_text + ", " + std::to_string(share_count) + " shares");
                configuration_histograms sum = empty_histograms(columns, geometry);
                for (std::size_t share = 0; share < share_count; ++share) {
                    add_share(sum,
                              count_configuration_share(columns, share, share_count, geometry));
                }
                EXPECT_EQ(sum.n_plus, size.plus);
                EXPECT_EQ(sum.n_minus, size.minus);
                expect_counts(sum, expected);
            }
        }
    }
}

}  // namespace
}  // namespace dislocorr
