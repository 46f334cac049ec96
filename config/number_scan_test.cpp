#include "config/number_scan.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <locale>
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

}  // namespace
}  // namespace dislocorr
