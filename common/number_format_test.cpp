#include "common/number_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

std::string printf_text(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

double from_text(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

// The value and its two neighbours on either side.
std::vector<double> with_neighbours(double value) {
    const double inf = std::numeric_limits<double>::infinity();
    const double below = std::nextafter(value, -inf);
    const double above = std::nextafter(value, inf);
    return {std::nextafter(below, -inf), below, value, above, std::nextafter(above, inf)};
}

// Stops at the first value whose text is not printf's, so that a fault shows one clear line.
void expect_printf_texts(const std::vector<double>& values) {
    for (const double value : values) {
        const std::string expected = printf_text(value);
        const std::string text = format_number(value);
        if (text != expected) {
            ADD_FAILURE() << std::hexfloat << value << std::defaultfloat << ": " << text
                          << " where printf gives " << expected;
            return;
        }
    }
}

TEST(NumberFormat, MatchesPrintfAtTheSwitchesAndTheEndsOfTheRanges) {
    const double max = std::numeric_limits<double>::max();
    const double min_normal = std::numeric_limits<double>::min();
    const double cases[] = {
        // fixed and scientific: the exponent after rounding decides
        9.999995e-05, 9.9999949999e-05, 0.0001, 0.000099999, 999999.5, 999999.4999999999, 999999.0,
        1e6, 99999.95, 99999.949999999, 1e15, 1e16, 1e22, 1e23, 1e-22, 1e-23, 1e32, 1e33,
        // the ends of the exactly computed range and beyond
        std::ldexp(1.0, -73), std::ldexp(1.0, -74), std::ldexp(1.0, 106), std::ldexp(1.0, 107),
        std::ldexp(1.0, 108),
        // the ends of the doubles
        max, min_normal, std::numeric_limits<double>::denorm_min(), min_normal / 3, 1e-310, 1e300,
        1e-300};
    for (const double value : cases) {
        for (const double sign : {1.0, -1.0}) expect_printf_texts(with_neighbours(sign * value));
    }
    const double quiet_nan = std::numeric_limits<double>::quiet_NaN();
    expect_printf_texts({0.0, -0.0, std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), quiet_nan,
                         std::copysign(quiet_nan, -1.0)});
}

// Halfway between two six-digit texts the binary value decides: the doubles nearest to
// d.ddddd5 x 10^e and their neighbours, for every exponent of the exactly computed range and
// some beyond, with either sign. Powers of two hold exact ties such as 2^-10 = 0.0009765625.
TEST(NumberFormat, MatchesPrintfNextToRoundingTies) {
    std::mt19937_64 engine(5);
    std::vector<double> values;
    for (int exponent = -26; exponent <= 36; ++exponent) {
        std::vector<long> leading = {100000, 100001, 999999, 999998, 123456, 500000, 999995};
        for (int i = 0; i < 150; ++i)
            leading.push_back(100000 + static_cast<long>(engine() % 900000));
        for (const long digits : leading) {
            const std::string tie = std::to_string(digits) + "5e" + std::to_string(exponent - 6);
            for (const double value : with_neighbours(from_text(tie))) {
                values.push_back(value);
                values.push_back(-value);
            }
        }
    }
    for (int power = -1074; power <= 1023; ++power) {
        for (const double value : with_neighbours(std::ldexp(1.0, power))) values.push_back(value);
    }
    expect_printf_texts(values);
}

TEST(NumberFormat, MatchesPrintfOnPowersOfTenAndIntegers) {
    std::vector<double> values;
    for (int exponent = -323; exponent <= 308; ++exponent) {
        for (const double value : with_neighbours(from_text("1e" + std::to_string(exponent)))) {
            values.push_back(value);
        }
    }
    for (int integer = -1000; integer <= 1001000; ++integer) values.push_back(integer);
    for (int i = 0; i < 64; ++i) {
        const double power_of_two = std::ldexp(1.0, i);
        values.insert(values.end(), {power_of_two - 1, power_of_two + 1, 3 * power_of_two});
    }
    expect_printf_texts(values);
}

TEST(NumberFormat, MatchesPrintfOnRandomValues) {
    const std::uint64_t seed = 77;
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> map_exponent(-6.0, 3.0);
    std::uniform_real_distribution<double> any_exponent(-30.0, 36.0);
    std::vector<double> values;
    for (int i = 0; i < 600000; ++i) {
        // Random bit patterns cover every exponent and the special values; magnitudes of the
        // maps, 1e-6 to 1e3, and those of the exactly computed range probe the rounding of
        // every band; short decimals probe the switch between fixed and scientific notation.
        const std::uint64_t bits = engine();
        double pattern;
        std::memcpy(&pattern, &bits, sizeof bits);
        const double sign = (engine() & 1) != 0 ? -1.0 : 1.0;
        values.insert(values.end(), {pattern, sign * std::pow(10.0, map_exponent(engine)),
                                     sign * std::pow(10.0, map_exponent(engine)),
                                     sign * std::pow(10.0, any_exponent(engine)),
                                     static_cast<double>(engine() % 2000001) / 1000.0 *
                                         std::pow(10.0, static_cast<int>(engine() % 16) - 10)});
    }
    expect_printf_texts(values);
}

// write_number is the text of format_number, and leaves what lies before it alone.
TEST(NumberFormat, WriteNumberGivesTheSameText) {
    for (const double value : {0.0, -0.0, -1.0, 0.000123457, 1.5e6, -1.23457e-300, 1e300,
                               std::numeric_limits<double>::quiet_NaN()}) {
        char buffer[1 + number_text_capacity] = {'x'};
        char* end = write_number(buffer + 1, value);
        EXPECT_EQ(buffer[0], 'x');
        EXPECT_EQ(std::string(buffer + 1, end), format_number(value));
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
