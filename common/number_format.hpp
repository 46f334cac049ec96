// The one text form of numbers used on the console and in every result file.
#pragma once

#include <cstddef>
#include <string>

namespace dislocorr {

// At most six significant digits, fixed or scientific as the value's magnitude asks, trailing
// zeros dropped (0.5, -1, 0.333333, 1e-05, 1.5e+06): the default format of a C++ output stream.
std::string format_number(double value);

// Appends format_number(value) to out without a temporary string; used on the hot output paths.
void append_number(std::string& out, double value);

// Room that write_number needs after first; the longest text, such as -1.23457e-308, is shorter.
inline constexpr std::size_t number_text_capacity = 32;

// Writes format_number(value) to first, which has number_text_capacity chars of room (some past
// the text may be overwritten), and returns the end of the text.
char* write_number(char* first, double value);

}  // namespace dislocorr
