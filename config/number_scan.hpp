// Scanning of decimal numbers exactly as formatted extraction of a double from a C++ stream in
// the classic locale takes them: leading white space skipped, then the longest run of an optional
// sign, digits, one decimal point and one exponent with an optional sign. The run is converted as
// a whole; a run that is not a complete number ("1e", ".", "-") or whose value overflows the
// double range is rejected. Characters after the run ("abc" in "1.5abc") start the next scan.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/scan_space.hpp"

namespace dislocorr {

enum class scan_status {
    number,        // a number was taken; position is just after it
    end_of_input,  // only white space was left
    rejected,      // the text at position is not a number
};

struct scan_result {
    scan_status status;
    double value;
    // Offset of the first character of the number or of the rejected text (after white space).
    std::size_t start;
};

// Scans the next number of text from offset position and advances position past it.
scan_result scan_number(std::string_view text, std::size_t& position);

// White space within a line: every separator of numbers but the line feed.
constexpr bool is_blank(char c) {
    return c != '\n' && is_scan_space(c);
}

}  // namespace dislocorr
