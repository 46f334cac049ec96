// The two halves of writing a matrix file, for callers that format several files at once and
// write them in a fixed order afterwards.
#pragma once

#include <string>

#include "common/types.hpp"

namespace dislocorr {

// The text that print_double_matrix_to_file writes for matrix in output_mode.
std::string format_double_matrix(const double_matrix& matrix, int output_mode);

// Creates or empties file_name and writes text into it, with the open and write errors of
// print_double_matrix_to_file.
void write_matrix_text(const std::string& text, const char* file_name);

}  // namespace dislocorr
