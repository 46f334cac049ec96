#include "common/number_format.hpp"

#include <gtest/gtest.h>

#include <limits>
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
