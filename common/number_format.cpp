#include "common/number_format.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace dislocorr {
namespace {

// General format with precision 6 is "%g", what an output stream with default flags produces,
// always in the classic locale; to_chars gives the same text without printf's locale and format
// string.
char* write_with_to_chars(char* first, double value) {
    return std::to_chars(first, first + number_text_capacity, value, std::chars_format::general, 6)
        .ptr;
}

// The fast path needs 128-bit integers and packs chars into words in little-endian order.
#if defined(__SIZEOF_INT128__) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define DISLOCORR_EXACT_INTEGER_DIGITS 1
#else
#define DISLOCORR_EXACT_INTEGER_DIGITS 0
#endif

#if DISLOCORR_EXACT_INTEGER_DIGITS

// The result files hold hundreds of thousands of numbers, so their digits get a path of their
// own. For the magnitudes 2^-73 to 2^107 the six digits are found here with exact
// integer arithmetic instead: |value| = m 2^e with an integer m < 2^53, and the digits are
// m 2^e 10^k rounded half to even, k chosen to leave six digits before the point. Exact, so the
// text is the same as to_chars's for every double in that range; other values go to to_chars.
// __extension__ takes a typedef, not an alias declaration, to quiet -Wpedantic on __int128.
__extension__ typedef unsigned __int128 uint128;  // NOLINT(modernize-use-using)

constexpr int lowest_fast_binary_exponent = -73;   // floor(log10 2^-73) = -22: k <= 27
constexpr int highest_fast_binary_exponent = 106;  // floor(log10 2^106) = 31: k >= -27
constexpr int highest_power_of_five = 27;          // 5^27 < 2^63

struct power_of_five_table {
    std::uint64_t values[highest_power_of_five + 1];
};

constexpr power_of_five_table powers_of_five = [] {
    power_of_five_table table{};
    std::uint64_t power = 1;
    for (std::uint64_t& value : table.values) {
        value = power;
        power *= 5;
    }
    return table;
}();

struct digit_pair_table {
    char chars[200];
};

// "00", "01", ..., "99" one after the other: two digits a lookup.
constexpr digit_pair_table digit_pairs = [] {
    digit_pair_table table{};
    for (int i = 0; i < 100; ++i) {
        table.chars[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        table.chars[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return table;
}();

char* write_digit_pair(char* out, unsigned pair) {
    std::memcpy(out, &digit_pairs.chars[2 * static_cast<std::size_t>(pair)], 2);
    return out + 2;
}

// floor(m 2^e 10^k) and the sign of what remains minus one half.
struct scaled_value {
    std::uint64_t integer;
    int rest_against_half;
};

int compare(uint128 a, uint128 b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

// Exact for 2^52 <= m < 2^53 and m 2^e 10^k in [1e5, 1e6) with a binary exponent e + 52 of the
// fast range, |k| <= 27. For k >= 0: m 5^k < 2^116, and the shift -(e + k) lies in [33, 125] since
// m 5^k >= 2^52 and the result is below 2^20. For k < 0: m 2^(e+k) / 5^-k with e + k in
// [-34, 53], so the numerator stays below 2^106 and the denominator below 2^98.
// Alike in type by their meaning: m 2^e 10^k: the binary and the decimal exponent.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
scaled_value scale_by_power_of_ten(std::uint64_t m, int e, int k) {
    if (k >= 0) {
        const uint128 product = uint128{m} * powers_of_five.values[k];
        const int shift = -(e + k);
        const uint128 rest = product & ((uint128{1} << shift) - 1);
        return {static_cast<std::uint64_t>(product >> shift),
                compare(rest, uint128{1} << (shift - 1))};
    }
    const uint128 five = powers_of_five.values[-k];
    const int binary_exponent = e + k;
    const uint128 numerator = binary_exponent >= 0 ? uint128{m} << binary_exponent : uint128{m};
    const uint128 denominator = binary_exponent >= 0 ? five : five << -binary_exponent;
    const uint128 integer = numerator / denominator;
    const uint128 rest = numerator - integer * denominator;
    return {static_cast<std::uint64_t>(integer), compare(2 * rest, denominator)};
}

char* write_exponent(char* out, int exponent) {
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    if (magnitude >= 100) {
        *out++ = static_cast<char>('0' + magnitude / 100);
        magnitude %= 100;
    }
    return write_digit_pair(out, magnitude);
}

std::uint64_t digit_pair_chars(unsigned pair) {
    std::uint16_t chars;
    std::memcpy(&chars, &digit_pairs.chars[2 * static_cast<std::size_t>(pair)], sizeof chars);
    return chars;
}

void store_eight_chars(char* out, std::uint64_t chars) {
    std::memcpy(out, &chars, sizeof chars);
}

// The "%g" text of digits 10^(exponent - 5), digits in [100000, 999999]: fixed notation for
// exponents -4 to 5, scientific otherwise, trailing zeros and a trailing point dropped. The six
// digit chars are kept in one word, the first in its lowest byte, and stored eight chars at a
// time into the room out has; the end is then put after the last digit kept. Fewer branches on
// the digits of each value, and no small stores read back as a word.
// Alike in type by their meaning: the six digits and their decimal exponent, as the caller found
// them. NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
char* write_six_digits(char* out, std::uint32_t digits, int exponent) {
    const std::uint64_t text = digit_pair_chars(digits / 10000) |
                               digit_pair_chars(digits / 100 % 100) << 16 |
                               digit_pair_chars(digits % 100) << 32;
    // The digits kept: up to the last one that is not 0 (the first never is).
    const int length = (static_cast<int>(std::bit_width(text ^ 0x303030303030)) + 7) / 8;

    if (exponent < -4 || exponent >= 6) {
        out[0] = static_cast<char>(text & 0xff);
        out[1] = '.';
        store_eight_chars(out + 2, text >> 8);
        return write_exponent(out + (length > 1 ? length + 1 : 1), exponent);
    }
    if (exponent >= 0) {
        const int integer_digits = exponent + 1;
        store_eight_chars(out, text);
        out[integer_digits] = '.';
        store_eight_chars(out + integer_digits + 1, text >> (8 * integer_digits));
        return out + (length > integer_digits ? length + 1 : integer_digits);
    }
    const int leading_zeros = -exponent - 1;  // after "0."
    std::memcpy(out, "0.000", 5);  // NOLINT(bugprone-not-null-terminated-result): digits follow
    store_eight_chars(out + 2 + leading_zeros, text);
    return out + 2 + leading_zeros + length;
}

// For each binary exponent of the fast range, the least significand m with m 2^(b - 52) >=
// 10^(floor(log10 2^b) + 1): from there on the decimal exponent of the value is one more than
// that of 2^b. Above 2^53 where the binade holds no power of ten.
struct decimal_step_table {
    std::uint64_t significands[highest_fast_binary_exponent - lowest_fast_binary_exponent + 1];
};

constexpr int decimal_exponent_of_power_of_two(int binary_exponent) {
    // floor(log10 2^binary_exponent), exact for |binary_exponent| < 1100
    return (binary_exponent * 78913) >> 18;
}

constexpr decimal_step_table decimal_steps = [] {
    decimal_step_table table{};
    for (int b = lowest_fast_binary_exponent; b <= highest_fast_binary_exponent; ++b) {
        const int power = decimal_exponent_of_power_of_two(b) + 1;
        const int e = b - 52;
        uint128 numerator = 1;  // the step 10^power / 2^e as numerator / denominator
        uint128 denominator = 1;
        for (int i = 0; i < (power < 0 ? -power : power); ++i)
            (power < 0 ? denominator : numerator) *= 10;
        if (e < 0) {
            numerator <<= -e;
        } else {
            denominator <<= e;
        }
        const uint128 least = (numerator + denominator - 1) / denominator;
        table.significands[b - lowest_fast_binary_exponent] =
            static_cast<std::uint64_t>(least > (uint128{1} << 54) ? uint128{1} << 54 : least);
    }
    return table;
}();

#endif  // DISLOCORR_EXACT_INTEGER_DIGITS

}  // namespace

char* write_number(char* first, double value) {
#if DISLOCORR_EXACT_INTEGER_DIGITS
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int biased_exponent = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    char* out = first;
    if (biased_exponent == 0 && fraction == 0) {
        if (negative) *out++ = '-';
        *out++ = '0';
        return out;
    }
    const int binary_exponent = biased_exponent - 1023;  // 2^binary_exponent <= |value|
    // Subnormals, infinities and NaNs are outside the range too.
    if (biased_exponent == 0 || binary_exponent < lowest_fast_binary_exponent ||
        binary_exponent > highest_fast_binary_exponent) {
        return write_with_to_chars(first, value);
    }
    const std::uint64_t m = fraction | (std::uint64_t{1} << 52);
    const int e = binary_exponent - 52;
    // The decimal exponent of |value|, 10^exponent <= |value| < 10^(exponent + 1).
    int exponent =
        decimal_exponent_of_power_of_two(binary_exponent) +
        static_cast<int>(m >=
                         decimal_steps.significands[binary_exponent - lowest_fast_binary_exponent]);
    const scaled_value scaled = scale_by_power_of_ten(m, e, 5 - exponent);
    auto digits = static_cast<std::uint32_t>(scaled.integer);
    if (scaled.rest_against_half > 0 || (scaled.rest_against_half == 0 && (digits & 1) != 0)) {
        ++digits;
    }
    // Rounding up 999999.5 and above gives the next power of ten, which "%g" writes by its own
    // exponent: 999999.5 is 1e+06.
    if (digits == 1000000) {
        digits = 100000;
        ++exponent;
    }
    *out = '-';
    out += static_cast<int>(negative);
    return write_six_digits(out, digits, exponent);
#else
    return write_with_to_chars(first, value);
#endif
}

void append_number(std::string& out, double value) {
    char buffer[number_text_capacity];
    out.append(buffer, write_number(buffer, value));
}

std::string format_number(double value) {
    std::string text;
    append_number(text, value);
    return text;
}

}  // namespace dislocorr
