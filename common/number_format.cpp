#include "common/number_format.hpp"

#include <cstdio>

namespace dislocorr {

void append_number(std::string& out, double value) {
    // "%g" with precision 6 is what an output stream with default flags produces; the C library
    // prints in the classic locale because the program never changes it.
    char buffer[32];
    const int length = std::snprintf(buffer, sizeof buffer, "%g", value);
    out.append(buffer, static_cast<std::size_t>(length));
}

std::string format_number(double value) {
    std::string text;
    append_number(text, value);
    return text;
}

}  // namespace dislocorr
