#include "config/number_scan.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

namespace dislocorr {
namespace {

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the run of characters that stream extraction would gather from text[begin...].
std::size_t number_run_length(std::string_view text, std::size_t begin) {
    std::size_t i = begin;
    const std::size_t end = text.size();
    if (i < end && (text[i] == '+' || text[i] == '-')) ++i;
    bool found_mantissa = false;
    bool found_decimal_point = false;
    bool found_exponent = false;
    while (i < end) {
        const char c = text[i];
        if (c == '.' && !found_decimal_point && !found_exponent) {
            found_decimal_point = true;
        } else if (is_digit(c)) {
            found_mantissa = true;
        } else if ((c == 'e' || c == 'E') && !found_exponent && found_mantissa) {
            found_exponent = true;
            // A sign right after the exponent letter belongs to the run.
            if (i + 1 < end && (text[i + 1] == '+' || text[i + 1] == '-')) ++i;
        } else {
            break;
        }
        ++i;
    }
    return i - begin;
}

std::optional<double> convert_run_with_strtod(std::string_view run) {
    // strtod needs a terminated copy; the run is short, so this stays in the small-string buffer
    // for ordinary numbers.
    const std::string terminated(run);
    char* parsed_end = nullptr;
    const double value = std::strtod(terminated.c_str(), &parsed_end);
    if (parsed_end != terminated.c_str() + terminated.size() || std::isinf(value)) {
        return std::nullopt;
    }
    return value;
}

// The run converted as strtod converts it, or nothing when strtod would not take the whole run
// or the value overflows. std::from_chars gives the same correctly rounded value for ordinary
// numbers much faster; strtod is kept for what from_chars reports as out of range and for zero
// and subnormal results, where the two could disagree on underflow.
std::optional<double> convert_run(std::string_view run) {
    std::string_view digits = run;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);  // from_chars: no '+'
    double value = 0.0;
    const std::from_chars_result parsed =
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size() &&
        std::isnormal(value)) {
        return value;
    }
    return convert_run_with_strtod(run);
}

// Powers of ten that are exact doubles.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int largest_exact_power = 22;

constexpr std::uint64_t every_byte(std::uint8_t b) {
    return 0x0101010101010101ULL * b;
}

// Eight characters, the first at the lowest byte, as their value when all are digits.
constexpr std::uint64_t value_of_eight_digits(std::uint64_t chars) {
    std::uint64_t v = chars - every_byte('0');
    v = (v * (10 * 256 + 1)) >> 8;  // pairs of digits in every other byte
    v = ((v & 0x00FF00FF00FF00FFULL) * (100 * 65536 + 1)) >> 16;              // groups of four
    return ((v & 0x0000FFFF0000FFFFULL) * (10000 * (1ULL << 32) + 1)) >> 32;  // all eight
}

// Whether all eight characters, the first at the lowest byte, are digits: a byte b is one when
// b & 0xF0 and (b + 6) & 0xF0 are both 0x30 (a carry out of a byte that is no digit fails that
// byte's test anyway).
inline bool all_digits(std::uint64_t chars) {
    const std::uint64_t high = every_byte(0xF0);
    return (((chars & high) ^ every_byte(0x30)) |
            (((chars + every_byte(0x06)) & high) ^ every_byte(0x30))) == 0;
}

// A run of digits: where it ends, and the digits appended to a mantissa (which wraps beyond 19
// digits; the caller then gives up) with their count.
struct digit_run {
    const char* end;
    std::uint64_t mantissa;
    int count;
};

// The digits one at a time: an integer part is mostly one or two digits.
[[gnu::always_inline]] inline digit_run take_digits(const char* p, const char* end,
                                                    std::uint64_t mantissa, int count) {
    const char* const begin = p;
    for (; p < end; ++p) {
        const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (digit > 9) break;
        mantissa = mantissa * 10 + digit;
    }
    return {p, mantissa, count + static_cast<int>(p - begin)};
}

// The digits eight at a time while eight digits follow, then one at a time: a fraction is mostly
// long.
[[gnu::always_inline]] inline digit_run take_many_digits(const char* p, const char* end,
                                                         std::uint64_t mantissa, int count) {
    while (end - p >= 8) {
        std::uint64_t chars;
        std::memcpy(&chars, p, sizeof chars);
        if (!all_digits(chars)) break;
        mantissa = mantissa * 100000000 + value_of_eight_digits(chars);
        count += 8;
        p += 8;
    }
    return take_digits(p, end, mantissa, count);
}

// The number at text[begin...] in one pass when it is an ordinary decimal: at most 19 digits
// (leading zeros included) forming an integer m of at most 2^53, and a decimal exponent e of at
// most 22 in magnitude. m and 10^|e| are then exact doubles, and m * 10^e or m / 10^-e is a
// single correctly rounded operation: the correctly rounded value of the text, which strtod and
// from_chars give too. Anything else (longer mantissas, wider exponents, malformed runs) is left
// to the general conversion; position is only moved when a number is returned.
[[gnu::always_inline]] inline std::optional<double> scan_ordinary_decimal(std::string_view text,
                                                                          std::size_t begin,
                                                                          std::size_t& position) {
    const char* p = text.data() + begin;
    const char* const end = text.data() + text.size();
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    digit_run run = take_digits(p, end, 0, 0);
    int exponent = 0;
    if (run.end < end && *run.end == '.') {
        const int before_point = run.count;
        run = take_many_digits(run.end + 1, end, run.mantissa, run.count);
        exponent = before_point - run.count;
    }
    p = run.end;
    const std::uint64_t mantissa = run.mantissa;
    const int digits = run.count;
    if (digits == 0 || digits > 19) return std::nullopt;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative_exponent = false;
        if (p < end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
        int written = 0;
        int exponent_digits = 0;
        for (; p < end && is_digit(*p); ++p) {
            if (++exponent_digits > 4) return std::nullopt;
            written = written * 10 + (*p - '0');
        }
        if (exponent_digits == 0) return std::nullopt;
        exponent += negative_exponent ? -written : written;
    }
    // The run ends here as number_run_length ends it: after exponent digits nothing more
    // belongs to it, and without an exponent a second decimal point starts the next scan.
    double value = 0.0;
    if (mantissa != 0) {
        if (mantissa > (std::uint64_t{1} << 53) || exponent < -largest_exact_power ||
            exponent > largest_exact_power) {
            return std::nullopt;
        }
        value = static_cast<double>(mantissa);
        value = exponent < 0 ? value / exact_powers_of_ten[-exponent]
                             : value * exact_powers_of_ten[exponent];
    }
    position = static_cast<std::size_t>(p - text.data());
    return negative ? -value : value;
}

}  // namespace

scan_result scan_number(std::string_view text, std::size_t& position) {
    std::size_t begin = position;
    while (begin < text.size() && is_scan_space(text[begin])) ++begin;
    if (begin == text.size()) {
        position = begin;
        return {scan_status::end_of_input, 0.0, begin};
    }
    if (const std::optional<double> value = scan_ordinary_decimal(text, begin, position)) {
        return {scan_status::number, *value, begin};
    }
    const std::size_t length = number_run_length(text, begin);
    position = begin + length;
    if (length == 0) return {scan_status::rejected, 0.0, begin};

    const std::string_view run = text.substr(begin, length);
    const std::optional<double> value = convert_run(run);
    if (!value) return {scan_status::rejected, 0.0, begin};
    return {scan_status::number, *value, begin};
}

}  // namespace dislocorr
