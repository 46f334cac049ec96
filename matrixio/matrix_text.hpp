// The two halves of writing a matrix file, for callers that format several files at once and
// write them in a fixed order afterwards.
#pragma once

#include <string>

#include "matrixio/matrixio.hpp"

namespace dislocorr {

// The text that print_double_matrix_to_file writes for matrix in mode.
std::string format_double_matrix(const double_matrix& matrix, output_mode mode);

// The number of column blocks of that text (the closing column included).
int written_matrix_column_count(const double_matrix& matrix, output_mode mode);

// The column blocks first_column up to, not including, end_column of that text: the texts of
// consecutive ranges joined give the whole text, so large files can be formatted in parts.
std::string format_double_matrix_columns(const double_matrix& matrix, output_mode mode,
                                         int first_column, int end_column);

// A matrix held as one array, row after row: cell (i, j) at cells[i * columns + j].
struct flat_matrix_view {
    const double* cells;
    int rows;
    int columns;
};

// written_matrix_column_count and format_double_matrix_columns for such a matrix: the same text
// as for the nested rows of the same cells, without copying them into rows first.
int written_matrix_column_count(flat_matrix_view matrix, output_mode mode);
std::string format_flat_matrix_columns(flat_matrix_view matrix, output_mode mode, int first_column,
                                       int end_column);

}  // namespace dislocorr
