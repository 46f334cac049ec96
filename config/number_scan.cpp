#include "config/number_scan.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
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

}  // namespace

scan_result scan_number(std::string_view text, std::size_t& position) {
    std::size_t begin = position;
    while (begin < text.size() && is_scan_space(text[begin])) ++begin;
    if (begin == text.size()) {
        position = begin;
        return {scan_status::end_of_input, 0.0, begin};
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
