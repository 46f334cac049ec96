#include "common/number_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

namespace dislocorr {
namespace {

TEST(NumberFormat, MatchesTheDefaultStreamFormat) {
    const double cases[] = {0.0,
                            -0.0,
                            0.5,
                            -1.0,
                            1.0 / 3.0,
                            0.0001,
                            1e-5,
                            1.5e6,
                            -2.5e-5,
                            2.5e7,
                            99.0,
                            123456.0,
                            1234567,
                            999999.5,
                            0.000123456789,
                            1e300,
                            -1e-300,
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::denorm_min()};
    for (const double value : cases) {
        std::ostringstream stream;
        stream << value;
        SCOPED_TRACE(stream.str());
        EXPECT_EQ(format_number(value), stream.str());
    }
}

TEST(NumberFormat, MatchesPrintfOnRandomValues) {
    const std::uint64_t seed = 77;
    std::mt19937_64 engine(seed);
    for (int i = 0; i < 300000; ++i) {
        // Random bit patterns cover every exponent; decimal values probe the rounding to six
        // digits and the switch between fixed and scientific notation.
        const std::uint64_t bits = engine();
        double values[2];
        std::memcpy(&values[0], &bits, sizeof bits);
        values[1] = static_cast<double>(engine() % 2000001) / 1000.0 *
                    std::pow(10.0, static_cast<int>(engine() % 16) - 10);
        for (const double value : values) {
            char expected[64];
            std::snprintf(expected, sizeof expected, "%g", value);
            ASSERT_EQ(format_number(value), expected) << "seed " << seed << " round " << i;
        }
    }
}

TEST(NumberFormat, DocumentedExamples) {
    EXPECT_EQ(format_number(0), "0");
    EXPECT_EQ(format_number(1.0 / 3.0), "0.333333");
    EXPECT_EQ(format_number(1e-5), "1e-05");
    EXPECT_EQ(format_number(1.5e6), "1.5e+06");
    EXPECT_EQ(format_number(-2.5e-5), "-2.5e-05");
    EXPECT_EQ(format_number(2.5e7), "2.5e+07");
}

}  // namespace
}  // namespace dislocorr
