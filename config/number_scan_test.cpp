#include "config/number_scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace dislocorr {
namespace {

// What a sequence of scans yields: the numbers (as bit patterns, so -0 and 0 differ) and whether
// the input ended cleanly (only white space after the last number) or at a rejected text.
struct scan_outcome {
    std::vector<std::uint64_t> bits;
    bool clean_end = false;
    bool operator==(const scan_outcome&) const = default;
};

std::uint64_t bits_of(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

bool only_white_space(const std::string& text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (!is_scan_space(text[i])) return false;
    }
    return true;
}

scan_outcome by_stream_extraction(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    scan_outcome outcome;
    std::size_t consumed = 0;
    double value = 0;
    while (in >> value) {
        outcome.bits.push_back(bits_of(value));
        const std::streampos at = in.tellg();
        consumed = at == std::streampos(-1) ? text.size() : static_cast<std::size_t>(at);
    }
    outcome.clean_end = only_white_space(text, consumed);
    return outcome;
}

scan_outcome by_scan_number(const std::string& text) {
    scan_outcome outcome;
    std::size_t position = 0;
    while (true) {
        const scan_result r = scan_number(text, position);
        if (r.status != scan_status::number) {
            outcome.clean_end = r.status == scan_status::end_of_input;
            return outcome;
        }
        outcome.bits.push_back(bits_of(r.value));
    }
}

TEST(NumberScan, AgreesWithStreamExtractionOnCornerCases) {
    const char* cases[] = {
        "1",
        "-1",
        "+1",
        "+.5",
        "-.5",
        ".5",
        "5.",
        ".",
        "-",
        "+",
        "1e",
        "1e+",
        "1e-",
        "1E5",
        "1e+5",
        "1e-5",
        "1.5abc",
        "1.2.3",
        "1-2",
        "1e5.5",
        "0x1A",
        "0X1p3",
        "inf",
        "-inf",
        "nan",
        "infinity",
        "1e308",
        "1e309",
        "-1e309",
        "1e-320",
        "1e-400",
        "4.9e-324",
        "2.4703282292062328e-324",
        "000001.5",
        "00",
        "-0",
        "0.000",
        "123456789012345678901234567890",
        "0.1000000000000000055511151231257827021181583404541015625",
        "1 2 3",
        "  7\n\t8\r\n9 ",
        "1e5e5",
        "--1",
        "+-1",
        "1..2",
        "e5",
        ".e5",
        "1,5",
        "\v\f3",
        "9007199254740993",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "2.2250738585072011e-308",
        "2.2250738585072012e-308",
        "2.2250738585072014e-308",
        "1e23",
        "8.98846567431158e307",
        "0.500000000000000166533453693773481063544750213623046875",
        "1.00000000000000011102230246251565404236316680908203125",
        "+1e-310",
        "-1e-323",
        "1e+0000000000000000000000000308",
        "1e-99999999999999999999",
        "1e99999999999999999999",
        "0e99999999999999999999",
        // Around the limits of the one-operation conversion: 2^53, 19 digits, 10^22.
        "9007199254740992",
        "9007199254740993",
        "-9007199254740993e-3",
        "1234567890123456789",
        "12345678901234567890",
        "0.0000000000000000000001234567890123456789",
        "1e22",
        "1e23",
        "1e-22",
        "1e-23",
        "17e22",
        "0.1329009421e-12",
        "-0.0e-5",
        "-0.",
        "1e0001",
        "1e00001",
        "5.e-3",
        // The characters next to the digits, '/' and ':', within and after a run of eight.
        "0.1234567:",
        "0.12345678:",
        "0.123456789/",
        "0.1234/5678",
        "0.12345678912345:7",
        "1.99999999?",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(by_scan_number(text), by_stream_extraction(text));
    }
}

TEST(NumberScan, AgreesWithStreamExtractionOnRandomText) {
    const unsigned seed = 20261231;
    std::mt19937 engine(seed);
    const std::string alphabet = "0123456789+-.eE \n.0e9";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(1, 24);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int k = length(engine); k > 0; --k) text += alphabet[pick(engine)];
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << " round " << round << " text '" << text << "'");
        ASSERT_EQ(by_scan_number(text), by_stream_extraction(text));
    }
}

TEST(NumberScan, AgreesWithStreamExtractionOnLongMantissasAndWideExponents) {
    // Hard cases for a fast conversion: 17 to 40 significant digits (values near halfway between
    // two doubles), exponents over the whole range and beyond, subnormals, signs.
    const unsigned seed = 8128;
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> digit(0, 9);
    std::uniform_int_distribution<int> digit_count(1, 40);
    std::uniform_int_distribution<int> exponent(-345, 330);
    std::uniform_int_distribution<int> shape(0, 5);
    for (int round = 0; round < 50000; ++round) {
        std::string text;
        const int form = shape(engine);
        if (form == 1) text += '-';
        if (form == 2) text += '+';
        const int count = digit_count(engine);
        const int point = std::uniform_int_distribution<int>(0, count)(engine);
        for (int k = 0; k < count; ++k) {
            if (k == point) text += '.';
            text += static_cast<char>('0' + digit(engine));
        }
        if (form != 3) {
            text += form == 4 ? 'E' : 'e';
            text += std::to_string(exponent(engine));
        }
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << " round " << round << " text '" << text << "'");
        ASSERT_EQ(by_scan_number(text), by_stream_extraction(text));
    }
    // One mantissa of 800 digits that sits just above the halfway point between 1 and its
    // successor.
    std::string long_mantissa = "1.00000000000000011102230246251565404236316680908203125";
    long_mantissa += std::string(745, '0') + "1";
    EXPECT_EQ(by_scan_number(long_mantissa), by_stream_extraction(long_mantissa));
}

// scan_number on text that ends right after the number, in a buffer of exactly its size (so that
// a read beyond the number is caught under AddressSanitizer), against strtod on the same text.
void expect_strtod_value(const std::string& number) {
    const std::unique_ptr<char[]> exact(new char[number.size()]);
    std::memcpy(exact.get(), number.data(), number.size());
    std::size_t position = 0;
    const scan_result r = scan_number(std::string_view(exact.get(), number.size()), position);
    char* parsed_end = nullptr;
    const double expected = std::strtod(number.c_str(), &parsed_end);
    ASSERT_EQ(parsed_end, number.c_str() + number.size()) << number;
    if (std::isinf(expected)) {
        EXPECT_EQ(r.status, scan_status::rejected) << number;
        return;
    }
    ASSERT_EQ(r.status, scan_status::number) << number;
    EXPECT_EQ(position, number.size()) << number;
    EXPECT_EQ(bits_of(r.value), bits_of(expected))
        << number << ": " << std::hexfloat << r.value << " against " << expected;
}

TEST(NumberScan, GivesStrtodsValueOnHardCases) {
    const char* cases[] = {
        // Halfway between two doubles, and a hair to either side of it.
        "9007199254740993",
        "9007199254740995",
        "9007199254740993.0000000001",
        "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203124",
        "1.00000000000000011102230246251565404236316680908203126",
        "0.1000000000000000055511151231257827021181583404541015625",
        // Subnormals and the edge of underflow.
        "4.9406564584124654e-324",
        "2.4703282292062327e-324",
        "2.4703282292062328e-324",
        "2.2250738585072011e-308",
        "2.2250738585072014e-308",
        "1e-324",
        "1e-400",
        // The top of the range and just beyond it.
        "1.7976931348623157e308",
        "1.7976931348623158e308",
        "1.7976931348623159e308",
        // One number, written over four lines.
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
        "179769313486231570000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000000000",
        // Long mantissas, and the limits of the one-operation conversion: 19 digits, 2^53, 10^22,
        // runs of eight digits.
        "1234567890123456789",
        "12345678901234567890",
        "9999999999999999999",
        "0.12345678901234567890123",
        "0.0000000000000000000000000000000012345678",
        "12345678.12345678",
        "12345678",
        "0.12345678",
        "0.123456789",
        "1234567812345678",
        "99999999.99999999",
        "1e22",
        "1e23",
        "123456789e-22",
        "123456789e-23",
        "-0.00000000",
        "00000000000000000001.5",
    };
    for (const char* number : cases) expect_strtod_value(number);
}

TEST(NumberScan, GivesStrtodsValueOnASeededTableOfNumbers) {
    // Numbers as files write them (%g, %e and %f of every precision, of values in the box and
    // across the double range) and digit strings of every length with the point anywhere, so
    // that every run length meets every place of the eight-digit steps.
    const std::uint64_t seed = 1969;
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> exponent(-330, 310);
    std::uniform_int_distribution<int> precision(0, 18);
    std::uniform_int_distribution<int> digit(0, 9);
    std::uniform_int_distribution<int> length(1, 26);
    char text[512];
    for (int round = 0; round < 200000; ++round) {
        const int shape = round % 5;
        std::string number;
        if (shape < 3) {
            // %f of values up to 1e4 only, whose text stays short.
            const double scale =
                shape == 2 ? std::pow(10.0, round % 5) : std::pow(10.0, exponent(engine));
            const double magnitude = round % 2 == 0 ? unit(engine) : unit(engine) * scale;
            const double value = round % 3 == 0 ? -magnitude : magnitude;
            const char* formats[] = {"%.*g", "%.*e", "%.*f"};
            const int digits = shape == 2 ? precision(engine) % 12 : precision(engine);
            std::snprintf(text, sizeof text, formats[shape], digits, value);
            number = text;
        } else {
            const int count = length(engine);
            const int point = std::uniform_int_distribution<int>(-1, count)(engine);
            if (shape == 4) number += '-';
            for (int k = 0; k < count; ++k) {
                if (k == point) number += '.';
                number += static_cast<char>('0' + digit(engine));
            }
            if (point == count) number += '.';
        }
        SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
        expect_strtod_value(number);
        if (testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace dislocorr
