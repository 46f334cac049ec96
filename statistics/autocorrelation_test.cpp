#include "statistics/autocorrelation.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace dislocorr {
namespace {

// x_t = phi x_(t-1) + noise: tau = (1 + phi) / (1 - phi).
// Alike in type by their meaning: the coefficient, the length and the seed of the series.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::vector<double> autoregressive_series(double phi, std::size_t n, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> series;
    double x = noise(generator);
    for (std::size_t i = 0; i < n; ++i) {
        x = phi * x + noise(generator);
        series.push_back(x);
    }
    return series;
}

TEST(Autocorrelation, FindsTheTimeOfSeededCorrelatedSeriesAndNoneInIndependentOnes) {
    struct series_case {
        double phi;
        std::size_t n;
        bool correlated;
    };
    const std::vector<series_case> cases = {
        {0.0, 200, false}, {0.0, 2000, false}, {0.5, 2000, true},
        {0.8, 2000, true}, {0.5, 20000, true}, {0.8, 20000, true},
    };
    for (const series_case& test : cases) {
        const double tau = (1.0 + test.phi) / (1.0 - test.phi);
        for (unsigned seed = 1; seed <= 20; ++seed) {
            SCOPED_TRACE(::testing::Message()
                         << "phi " << test.phi << ", n " << test.n << ", seed " << seed);
            const std::vector<double> series = autoregressive_series(test.phi, test.n, seed);
            const autocorrelation_estimate estimate = integrated_autocorrelation(series);
            EXPECT_EQ(estimate.correlated, test.correlated) << "tau " << estimate.tau;
            // The estimate's relative spread is about sqrt(2 (2 W + 1) / n): 0.1 at n = 20000.
            if (test.n >= 20000) {
                EXPECT_NEAR(estimate.tau, tau, 0.3 * tau);
            }
        }
    }
}

TEST(Autocorrelation, RepeatedValuesAreAsCorrelatedAsTheirRepeats) {
    // Every value five times, as a list that names each snapshot five times.
    const std::vector<double> independent = autoregressive_series(0.0, 200, 7);
    std::vector<double> repeated;
    for (const double x : independent) repeated.insert(repeated.end(), 5, x);
    const autocorrelation_estimate estimate = integrated_autocorrelation(repeated);
    EXPECT_TRUE(estimate.correlated);
    EXPECT_NEAR(estimate.tau, 5.0, 1.0);
    EXPECT_GE(suggested_block_length(estimate.tau), 10u);
}

TEST(Autocorrelation, ShortOrConstantSeriesAreNotCorrelated) {
    EXPECT_FALSE(integrated_autocorrelation(std::vector<double>{1, 1, 1, 2, 2, 2, 3}).correlated);
    EXPECT_FALSE(integrated_autocorrelation(std::vector<double>(100, 0.25)).correlated);
    EXPECT_FALSE(integrated_autocorrelation(std::vector<double>{}).correlated);
}

}  // namespace
}  // namespace dislocorr
