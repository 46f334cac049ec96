#include "correlation/replayed_sums.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace dislocorr {
namespace {

// The chain the files make: one addition of an untouched cell's estimate after the other.
// Alike in type by their meaning: a sum and the number of additions replayed on it.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
double chain_of_minus_ones(double sum, std::uint64_t steps) {
    for (std::uint64_t k = 0; k < steps; ++k) sum = -1.0 + sum;
    return sum;
}

std::uint64_t bits_of(double x) {
    return std::bit_cast<std::uint64_t>(x);
}

// Compares the replay with the chain after every step count up to most_steps (the chain is walked
// once), and reports the first difference.
// Alike in type by their meaning: a sum and the most additions replayed on it.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void expect_replay_matches_chain(double sum, std::uint64_t most_steps) {
    double chained = sum;
    for (std::uint64_t steps = 0; steps <= most_steps; ++steps) {
        const double replayed = replay_additions_of_minus_one(sum, steps);
        if (bits_of(replayed) != bits_of(chained)) {
            ADD_FAILURE() << "sum " << std::hexfloat << sum << " after " << std::dec << steps
                          << " steps: replayed " << std::hexfloat << replayed << ", chained "
                          << chained;
            return;
        }
        chained = -1.0 + chained;
    }
}

// Sums around the places where a step rounds: powers of two (the binades a falling sum crosses),
// 2^52 and 2^53 where the steps stop being exact, a few ulps to either side, both signs.
std::vector<double> adversarial_sums() {
    std::vector<double> sums = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.5,
                                -0.5,
                                0.3,
                                -0.3,
                                50.3,
                                -63.7,
                                1.0 / 3.0,
                                2.0 / 3.0,
                                1e-300,
                                -1e-300,
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max()};
    for (int e = -60; e <= 60; e += 1) {
        double x = std::ldexp(1.0, e);
        for (int ulps = 0; ulps < 3; ++ulps) {
            for (const double v : {x, -x}) {
                sums.push_back(v);
                sums.push_back(std::nextafter(v, 0.0));
            }
            x = std::nextafter(x, std::numeric_limits<double>::infinity());
        }
    }
    for (const double base : {0x1p52, 0x1p53, 0x1p54}) {
        for (int k = -4; k <= 4; ++k) {
            sums.push_back(base + k);
            sums.push_back(-base + k);
        }
    }
    return sums;
}

TEST(ReplayedSums, EveryStepCountOfAdversarialSumsGivesTheChain) {
    for (const double sum : adversarial_sums()) expect_replay_matches_chain(sum, 300);
}

TEST(ReplayedSums, LongChainsThroughManyBinades) {
    // Falling through zero and several binades below it, and sitting at 2^53 and beyond.
    for (const double sum : {50.3, 0.1, -0.1, 1.0 / 3.0, 1e-17, 0x1p53 - 1, -0x1p53 + 3.5,
                             0x1p52 + 0.5, 12345.678, -7.25}) {
        expect_replay_matches_chain(sum, 70000);
    }
    // A million steps compared at the end only.
    for (const double sum : {0.7, -1.0 / 3.0, 4.0e6 + 0.125, 3.0e15 + 0.5}) {
        const double chained = chain_of_minus_ones(sum, 1000003);
        EXPECT_EQ(bits_of(replay_additions_of_minus_one(sum, 1000003)), bits_of(chained))
            << std::hexfloat << sum;
    }
}

// Negative sums whose lowest bit is their own ulp, falling into the next binade, where that
// bit no longer fits: a replay's one subtraction rounds, once (a tie, the chain's rounding where
// the lowest bit is at most a quarter) or, over more steps, at each binade on the way; and sums
// whose lowest bit is a half or coarser than their ulp.
TEST(ReplayedSums, SumsThatRoundOnTheWayIntoCoarserBinades) {
    std::vector<double> sums;
    for (const int binade : {3, 7, 10, 20, 40, 49, 50, 51, 52}) {
        const double edge = std::ldexp(1.0, binade);
        const double ulp = std::ldexp(1.0, binade - 53);
        for (const int odd : {1, 3, 5, 101}) {
            sums.push_back(-edge + odd * ulp);        // crosses at once
            sums.push_back(-edge / 2 - odd * ulp);    // a whole binade first
            sums.push_back(-edge + 3.0 + odd * ulp);  // a few exact steps first
        }
    }
    for (const double sum : {-100.5, -127.5, -127.25, -255.75, -1023.125}) sums.push_back(sum);
    for (const double sum : sums) {
        // Through two binades and more where they are near, 3,000 steps elsewhere.
        const double reach = std::min(5.0 * std::fabs(sum), 3000.0);
        expect_replay_matches_chain(sum, static_cast<std::uint64_t>(reach));
    }
}

TEST(ReplayedSums, RandomSumsOfEveryScale) {
    const std::uint64_t seed = 20261231;
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-40, 56);
    std::uniform_int_distribution<std::uint64_t> any_bits;
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int k = 0; k < 3000; ++k) {
        expect_replay_matches_chain(std::ldexp(mantissa(random), exponent(random)), 200);
    }
    // Any bit pattern at all (NaNs, infinities and subnormals among them), fewer steps.
    for (int k = 0; k < 3000; ++k) {
        expect_replay_matches_chain(std::bit_cast<double>(any_bits(random)), 20);
    }
}

TEST(ReplayedSums, NaNsAndInfinitiesAreWhatOneStepLeavesOfThem) {
    const double inf = std::numeric_limits<double>::infinity();
    const double payload = std::bit_cast<double>(std::uint64_t{0x7ff8000000012345});
    const double signalling = std::bit_cast<double>(std::uint64_t{0x7ff0000000000042});
    for (const double sum : {inf, -inf, payload, -payload, signalling}) {
        for (const std::uint64_t steps : {1, 2, 7, 1000}) {
            EXPECT_EQ(bits_of(replay_additions_of_minus_one(sum, steps)),
                      bits_of(chain_of_minus_ones(sum, steps)))
                << std::hexfloat << sum << " " << steps;
        }
        EXPECT_EQ(bits_of(replay_additions_of_minus_one(sum, 0)), bits_of(sum));
    }
}

TEST(ReplayedSums, ExactStepsAreTheLongestExactChain) {
    // The count is where the chain stops being one subtraction: within it the chain is sum - k
    // exactly, and the step after it rounds (unless the sum has reached a value it keeps).
    struct exact_case {
        double sum;
        std::uint64_t steps;
    };
    const exact_case cases[] = {
        {0.0, std::uint64_t{1} << 53},
        {0.5, std::uint64_t{1} << 52},
        {0x1p53, std::uint64_t{1} << 54},
        {0x1p53 + 2, 0},
        {-0x1p53, 0},
        {0.75, std::uint64_t{1} << 51},
        {-63.75, (std::uint64_t{1} << 51) - 64},
        {std::numeric_limits<double>::denorm_min(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const exact_case& c : cases) {
        EXPECT_EQ(exact_steps_of_minus_one(c.sum), c.steps) << std::hexfloat << c.sum;
    }
}

// A cell's whole history as the sums see it: estimates of touched files between runs of
// untouched ones, the runs replayed when the cell is next touched and at the end.
TEST(ReplayedSums, LazyHistoriesOfCellsGiveTheFileOrderSums) {
    const std::uint64_t seed = 7;
    std::mt19937_64 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uniform_int_distribution<int> count(1, 40);
    std::uniform_real_distribution<double> touched_share(0.0, 1.0);
    int mismatches = 0;
    for (int cell = 0; cell < 4000; ++cell) {
        // Varying numbers of dislocations and cells, so that the estimates' bits vary.
        const double pair_total = static_cast<double>(count(random) * count(random) * 37);
        const double cell_count = static_cast<double>(1 << (10 + cell % 11));
        const double share = touched_share(random) * touched_share(random);
        const int files = 1 + cell % 3000;
        double dense = 0.0;
        double lazy = 0.0;
        std::uint64_t owed = 0;
        for (int file = 0; file < files; ++file) {
            if (touched_share(random) >= share) {
                dense = -1.0 + dense;
                ++owed;
                continue;
            }
            double estimate = static_cast<double>(count(random));
            estimate = estimate * cell_count;
            estimate = estimate / pair_total;
            estimate = estimate - 1.0;
            dense = estimate + dense;
            lazy = estimate + replay_additions_of_minus_one(lazy, owed);
            owed = 0;
        }
        lazy = replay_additions_of_minus_one(lazy, owed);
        if (bits_of(lazy) != bits_of(dense)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace dislocorr
