#include "config/number_scan.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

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

}  // namespace

scan_result scan_number(std::string_view text, std::size_t& position) {
    std::size_t begin = position;
    while (begin < text.size() && is_number_separator(text[begin])) ++begin;
    if (begin == text.size()) {
        position = begin;
        return {scan_status::end_of_input, 0.0, begin};
    }
    const std::size_t length = number_run_length(text, begin);
    position = begin + length;
    if (length == 0) return {scan_status::rejected, 0.0, begin};

    // strtod needs a terminated copy; the run is short, so this stays in the small-string buffer
    // for ordinary numbers.
    const std::string run(text.substr(begin, length));
    char* parsed_end = nullptr;
    const double value = std::strtod(run.c_str(), &parsed_end);
    if (parsed_end != run.c_str() + run.size() || std::isinf(value)) {
        return {scan_status::rejected, 0.0, begin};
    }
    return {scan_status::number, value, begin};
}

}  // namespace dislocorr
