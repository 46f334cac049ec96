// Matrix and vector text files.
//
// A matrix file lists cells column by column (the row index runs fastest), one cell a line. The
// output mode selects the layout:
//   0  "row<TAB>column<TAB>value" lines, no empty lines
//   1  bare values, one empty line between column blocks
//   2  indexed lines, one empty line between column blocks
//   3  as 1, plus a closing row and column of zeros
//   4  as 2, plus a closing row and column of zeros (the result files of a run)
// Values use the default number format of C++ streams: at most six significant digits.
#pragma once

#include "common/types.hpp"

namespace dislocorr {

// Writes matrix to file_name in output_mode; the column count is that of row 0. Any other mode
// creates an empty file. Modes 3 and 4 leave every row with exactly the column count of row 0.
// When the file cannot be opened, or cannot be written or closed completely, writes
// "Error: unable to open <name>" or "Error: unable to write <name>" to standard error and ends
// the process with status 1.
void print_double_matrix_to_file(double_matrix& matrix, const char* file_name, int output_mode);

// Reads a file written in output_mode back into a matrix of the written extents (modes 3 and 4
// drop the closing row and column again). A file without usable lines, or a mode outside 0 to 4,
// gives a matrix with no rows. When the file cannot be opened, writes
// "Error: unable to open <name>" to standard error and ends the process with status 1.
double_matrix read_double_matrix_from_file(const char* file_name, int output_mode);

// Writes one "index<TAB>value" line per element. Returns whether the whole file was written;
// never prints anything and never ends the process.
bool print_double_vector_to_file(double_vector vector, const char* file_name);

}  // namespace dislocorr
