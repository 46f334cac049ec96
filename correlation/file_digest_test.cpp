#include "correlation/file_digest.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "counting/pair_blocks.hpp"

namespace dislocorr {
namespace {

// The bits of a double, so that nan compares equal to nan and -0.0 differs from 0.0.
std::uint64_t bits(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

void expect_same_digest(const file_digest& got, const file_digest& expected,
                        const std::string& label) {
    for (const pair_kind kind : pair_kinds) {
        EXPECT_EQ(bits(got.integral[kind]), bits(expected.integral[kind])) << label;
        EXPECT_EQ(bits(got.near[kind]), bits(expected.near[kind])) << label;
        EXPECT_EQ(got.counts[kind], expected.counts[kind]) << label;
    }
}

// A file's digest from its touched cells alone (a fine mesh, few pairs) is the digest of its
// estimates written out, for every request: the near disc only (the correlation check), with
// the integrals, with the counts; discs that hold no touched cell, a few, or reach past them.
TEST(FileDigest, TouchedCellsGiveTheDigestOfTheWholeEstimates) {
    const mesh_geometry geometry = make_mesh_geometry(1, 1, 512, 384);
    std::mt19937_64 engine(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct file_case {
        int plus;
        int minus;
        bool crowded;  // every plus entry at one spot: thousands of pairs in one cell
    };
    for (const file_case& shape : {file_case{12, 9, false}, file_case{30, 0, false},
                                   file_case{1, 40, false}, file_case{70, 2, true}}) {
        std::vector<pos2d> plus;
        std::vector<pos2d> minus;
        for (int k = 0; k < shape.plus; ++k) {
            plus.push_back(shape.crowded ? pos2d{0.3, 0.6} : pos2d{unit(engine), unit(engine)});
        }
        for (int k = 0; k < shape.minus; ++k) minus.push_back({unit(engine), unit(engine)});
        const configuration_columns file = sorted_configuration(plus, minus);
        const deferred_estimates deferred = deferred_configuration_columns(file, geometry);
        const configuration_estimates whole = estimate_configuration_columns(file, geometry);
        for (const pair_kind kind : pair_kinds) {
            if (deferred[kind]) {
                ASSERT_TRUE(deferred[kind]->sparse) << "a fine mesh, few pairs";
            }
        }
        for (const double radius : {0.0, 0.01, 0.05, 0.3, 2.0}) {
            for (const int form : {0, 1, 2}) {
                digest_request request;
                request.wanted = true;
                request.integrals = form == 1;
                request.counts = form == 2;
                request.near_cells = near_disc_cells(geometry, radius);
                const std::string label = std::to_string(shape.plus) + " + " +
                                          std::to_string(shape.minus) + ", radius " +
                                          std::to_string(radius) + ", form " + std::to_string(form);
                expect_same_digest(digest_of(deferred, plus.size(), minus.size(), request,
                                             geometry.x.N, geometry.y.N),
                                   digest_of(whole, plus.size(), minus.size(), request), label);
            }
        }
    }
}

}  // namespace
}  // namespace dislocorr
