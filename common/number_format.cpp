#include "common/number_format.hpp"

#include <charconv>

namespace dislocorr {

void append_number(std::string& out, double value) {
    // General format with precision 6 is "%g", what an output stream with default flags
    // produces, always in the classic locale; to_chars gives the same text several times faster
    // than printf, which matters for the million cells of large result files.
    char buffer[32];
    const std::to_chars_result end =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    out.append(buffer, end.ptr);
}

std::string format_number(double value) {
    std::string text;
    append_number(text, value);
    return text;
}

}  // namespace dislocorr
