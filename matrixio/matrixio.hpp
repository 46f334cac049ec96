// Matrix and vector text files.
//
// A matrix file lists cells column by column (the row index runs fastest), one cell a line, in
// one of the layouts of output_mode. Values use the default number format of C++ streams: at
// most six significant digits.
#pragma once

#include "common/types.hpp"

namespace dislocorr {

// The layouts of a matrix file, by the number that names them in files and documents. An
// indexed line is "row<TAB>column<TAB>value", a bare line the value alone; a column block is the
// lines of one column.
enum class output_mode : int {
    indexed_lines = 0,                      // indexed lines, no empty lines
    bare_blocks = 1,                        // bare lines, one empty line between column blocks
    indexed_blocks = 2,                     // indexed lines, one empty line between column blocks
    bare_blocks_with_closing_zeros = 3,     // as bare_blocks, plus a closing row and column of 0
    indexed_blocks_with_closing_zeros = 4,  // as indexed_blocks, plus the same; the result files
};

// Writes matrix to file_name in mode; the column count is that of row 0. A value outside the
// five modes creates an empty file. The closing modes leave every row with exactly the column
// count of row 0. When the file cannot be opened, or cannot be written or closed completely,
// writes "Error: unable to open <name>" or "Error: unable to write <name>" to standard error and
// ends the process with status 1.
void print_double_matrix_to_file(double_matrix& matrix, const char* file_name, output_mode mode);

// Reads a file written in mode back into a matrix of the written extents (the closing modes drop
// the closing row and column again). A file without usable lines, or a mode outside the five,
// gives a matrix with no rows. When the file cannot be opened, writes
// "Error: unable to open <name>" to standard error and ends the process with status 1.
double_matrix read_double_matrix_from_file(const char* file_name, output_mode mode);

// Writes one "index<TAB>value" line per element. Returns whether the whole file was written;
// never prints anything and never ends the process.
bool print_double_vector_to_file(double_vector vector, const char* file_name);

}  // namespace dislocorr
