// The one text form of numbers used on the console and in every result file.
#pragma once

#include <string>

namespace dislocorr {

// At most six significant digits, fixed or scientific as the value's magnitude asks, trailing
// zeros dropped (0.5, -1, 0.333333, 1e-05, 1.5e+06): the default format of a C++ output stream.
std::string format_number(double value);

// Appends format_number(value) to out without a temporary string; used on the hot output paths.
void append_number(std::string& out, double value);

}  // namespace dislocorr
