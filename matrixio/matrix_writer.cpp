#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/console.hpp"
#include "common/failure_seam.hpp"
#include "common/number_format.hpp"
#include "matrixio/matrix_text.hpp"
#include "matrixio/matrixio.hpp"

namespace dislocorr {
namespace {

struct layout {
    bool indexed;
    bool block_separators;
    bool closing_row_and_column;
};

bool layout_of_mode(output_mode mode, layout& result) {
    switch (mode) {
        case output_mode::indexed_lines:
            result = {true, false, false};
            return true;
        case output_mode::bare_blocks:
            result = {false, true, false};
            return true;
        case output_mode::indexed_blocks:
            result = {true, true, false};
            return true;
        case output_mode::bare_blocks_with_closing_zeros:
            result = {false, true, true};
            return true;
        case output_mode::indexed_blocks_with_closing_zeros:
            result = {true, true, true};
            return true;
        default:
            return false;
    }
}

// The cell as the writer sees it: cells beyond a row's end, and the whole closing row and
// column, are written as 0.
// Alike in type by their meaning: a row and a column of the matrix.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
double cell_or_zero(const double_matrix& matrix, int row, int column) {
    if (row >= static_cast<int>(matrix.size())) return 0.0;
    const double_vector& cells = matrix[static_cast<std::size_t>(row)];
    if (column >= static_cast<int>(cells.size())) return 0.0;
    return cells[static_cast<std::size_t>(column)];
}

// An index and the tab after it, ready to be copied whole into the text.
struct index_text {
    char chars[15];
    char length;
};

index_text index_text_of(int index) {
    index_text text{};
    char* end = std::to_chars(text.chars, text.chars + sizeof text.chars - 1, index).ptr;
    *end++ = '\t';
    text.length = static_cast<char>(end - text.chars);
    return text;
}

char* copy_index(char* out, const index_text& index) {
    std::memcpy(out, index.chars, sizeof index.chars);
    return out + index.length;
}

int written_column_count(const double_matrix& matrix, const layout& style) {
    const int column_count = matrix.empty() ? 0 : static_cast<int>(matrix.front().size());
    return column_count + (style.closing_row_and_column ? 1 : 0);
}

// The matrix as format_columns reads it: its rows, its columns (those of the first row) and the
// cell (i, j), 0 beyond a row's end.
struct nested_cells {
    const double_matrix& matrix;
    int rows() const { return static_cast<int>(matrix.size()); }
    int columns() const { return matrix.empty() ? 0 : static_cast<int>(matrix.front().size()); }
    double operator()(int i, int j) const { return cell_or_zero(matrix, i, j); }
};

struct flat_cells {
    flat_matrix_view matrix;
    int rows() const { return matrix.rows; }
    int columns() const { return matrix.columns; }
    double operator()(int i, int j) const {
        if (i >= matrix.rows || j >= matrix.columns) return 0.0;
        return matrix.cells[static_cast<std::size_t>(i) * static_cast<std::size_t>(matrix.columns) +
                            static_cast<std::size_t>(j)];
    }
};

// The column blocks first_column up to (not including) end_column; the texts of consecutive
// ranges joined are the text of the whole range.
template <typename cells_of>
std::string format_columns(const cells_of& matrix, const layout& style, int first_column,
                           int end_column) {
    const int written_rows = matrix.rows() + (style.closing_row_and_column ? 1 : 0);
    const int written_columns = matrix.columns() + (style.closing_row_and_column ? 1 : 0);
    end_column = std::min(end_column, written_columns);

    // The cells are written straight into the text. Room is reserved for two short indices, a
    // value of six digits and the separators of every cell, so that a large map is formatted
    // without regrowing the text; the text is lengthened a few pages at a time when fewer chars
    // than the longest cell may need are left, so that the zeros it is filled with are still in
    // the cache when the cells overwrite them, and trimmed to what was written at the end.
    const std::size_t cells = static_cast<std::size_t>(written_rows) *
                              static_cast<std::size_t>(std::max(0, end_column - first_column));
    constexpr std::size_t cell_room = 2 * sizeof(index_text) + number_text_capacity + 2;
    constexpr std::size_t lengthening = 16384;
    std::string text;
    text.reserve(cells * (style.indexed ? 26 : 14));
    std::size_t used = 0;
    std::vector<index_text> row_indices;
    if (style.indexed) {
        for (int i = 0; i < written_rows; ++i) row_indices.push_back(index_text_of(i));
    }
    for (int j = first_column; j < end_column; ++j) {
        const index_text column_index = index_text_of(j);
        for (int i = 0; i < written_rows; ++i) {
            if (text.size() - used < cell_room) {
                text.resize(text.size() + lengthening);
            }
            char* out = text.data() + used;
            if (style.indexed) {
                out = copy_index(out, row_indices[static_cast<std::size_t>(i)]);
                out = copy_index(out, column_index);
            }
            out = write_number(out, matrix(i, j));
            *out++ = '\n';
            if (style.block_separators && i == written_rows - 1 && j != written_columns - 1) {
                *out++ = '\n';
            }
            used = static_cast<std::size_t>(out - text.data());
        }
    }
    text.resize(used);
    return text;
}

using file_cause = matrix_file_error::cause;

std::string system_reason(int error_number) {
    // A short fwrite without errno would otherwise be reported as "Success".
    return std::generic_category().message(error_number != 0 ? error_number : EIO);
}

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using output_file = std::unique_ptr<std::FILE, file_closer>;

output_file open_for_writing(const char* file_name) {
    output_file file(std::fopen(file_name, "w"));
    if (file == nullptr)
        throw matrix_file_error(file_cause::cannot_open, file_name, system_reason(errno));
    return file;
}

// A full disk shows up at the write or, for buffered data, at the close; either way a truncated
// file must not pass for a complete one.
void write_and_close(output_file file, const std::string& text, const char* file_name) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    const int write_error = errno;
    errno = 0;
    const bool closed = std::fclose(file.release()) == 0;
    const int close_error = errno;
    if (!written)
        throw matrix_file_error(file_cause::cannot_write, file_name, system_reason(write_error));
    if (!closed)
        throw matrix_file_error(file_cause::cannot_write, file_name, system_reason(close_error));
}

// Both forms of the writer: open first, whatever the mode, then format and write. Memory that
// runs out while the text is formatted leaves as std::bad_alloc, which each form handles its
// own way.
void write_matrix_file(const double_matrix& matrix, const char* file_name, output_mode mode) {
    output_file file = open_for_writing(file_name);
    allocation_point();
    const std::string text = format_double_matrix(matrix, mode);
    write_and_close(std::move(file), text, file_name);
}

[[noreturn]] void report_and_exit(const matrix_file_error& error) {
    std::string line = error.what_failed() == file_cause::cannot_open ? "Error: unable to open "
                                                                      : "Error: unable to write ";
    line += error.path();
    line += '\n';
    flush_out();  // what the caller printed before comes first on a merged stream
    write_err(line);
    exit_process(1);
}

}  // namespace

std::string format_double_matrix(const double_matrix& matrix, output_mode mode) {
    return format_double_matrix_columns(matrix, mode, 0, written_matrix_column_count(matrix, mode));
}

int written_matrix_column_count(const double_matrix& matrix, output_mode mode) {
    layout style{};
    if (!layout_of_mode(mode, style)) return 0;
    return written_column_count(matrix, style);
}

std::string format_double_matrix_columns(const double_matrix& matrix, output_mode mode,
                                         int first_column, int end_column) {
    layout style{};
    if (!layout_of_mode(mode, style)) return {};
    return format_columns(nested_cells{matrix}, style, first_column, end_column);
}

int written_matrix_column_count(flat_matrix_view matrix, output_mode mode) {
    layout style{};
    if (!layout_of_mode(mode, style)) return 0;
    return matrix.columns + (style.closing_row_and_column ? 1 : 0);
}

std::string format_flat_matrix_columns(flat_matrix_view matrix, output_mode mode, int first_column,
                                       int end_column) {
    layout style{};
    if (!layout_of_mode(mode, style)) return {};
    return format_columns(flat_cells{matrix}, style, first_column, end_column);
}

void write_double_matrix_or_throw(const double_matrix& matrix, const char* file_name,
                                  output_mode mode) {
    try {
        write_matrix_file(matrix, file_name, mode);
    } catch (const std::bad_alloc&) {
        throw matrix_file_error(file_cause::cannot_write, file_name,
                                "not enough memory for the text");
    }
}

void print_double_matrix_to_file(double_matrix& matrix, const char* file_name, output_mode mode) {
    try {
        write_matrix_file(matrix, file_name, mode);
    } catch (const matrix_file_error& error) {
        report_and_exit(error);
    }
    layout style{};
    if (layout_of_mode(mode, style) && style.closing_row_and_column && !matrix.empty()) {
        // The closing row and column are written from outside the matrix; what remains
        // visible to the caller is that every row now has row 0's length.
        const std::size_t column_count = matrix.front().size();
        for (double_vector& row : matrix) row.resize(column_count, 0.0);
    }
}

}  // namespace dislocorr
