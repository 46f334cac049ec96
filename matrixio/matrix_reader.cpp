#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "common/console.hpp"
#include "common/scan_space.hpp"
#include "matrixio/matrixio.hpp"

namespace dislocorr {
namespace {

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using input_file = std::unique_ptr<std::FILE, file_closer>;

// fopen succeeds on a directory and its reads then fail, which would pass for an empty file; a
// directory is therefore reported like any other name that cannot be opened.
input_file open_for_reading(const char* file_name) {
    input_file file(std::fopen(file_name, "r"));
    std::error_code ignored;
    if (file == nullptr || std::filesystem::is_directory(file_name, ignored)) {
        std::string line = "Error: unable to open ";
        line += file_name;
        line += '\n';
        write_err(line);
        exit_process(1);
    }
    return file;
}

// Hands out the lines of a file one at a time, of any length and with any bytes in them, without
// their line feed. A last line without a line feed is a line like the others.
class line_reader {
  public:
    explicit line_reader(std::FILE* file) : file_(file) {}

    // False once no line is left. A read error ends the reading too; the line it cut short is
    // dropped, since its last number may be incomplete.
    bool read_line(std::string& line) {
        line.clear();
        for (;;) {
            if (begin_ == end_ && !refill()) return !line.empty() && !read_failed_;
            const char* start = buffer_.data() + begin_;
            const std::size_t available = end_ - begin_;
            const void* feed = std::memchr(start, '\n', available);
            if (feed == nullptr) {
                line.append(start, available);
                begin_ = end_;
                continue;
            }
            const std::size_t length =
                static_cast<std::size_t>(static_cast<const char*>(feed) - start);
            line.append(start, length);
            begin_ += length + 1;
            return true;
        }
    }

  private:
    bool refill() {
        begin_ = 0;
        end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        if (end_ == 0 && std::ferror(file_) != 0) read_failed_ = true;
        return end_ != 0;
    }

    std::FILE* file_;
    std::array<char, 1 << 16> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool read_failed_ = false;
};

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Takes what "%d" takes at cursor (white space, an optional sign, decimal digits) and accepts it
// only as a cell index, 0 to INT_MAX; on success cursor moves past it. Scanning by hand keeps
// the range test exact, where "%d" on an overflowing number is undefined.
bool scan_cell_index(const char*& cursor, int& index) {
    const char* p = cursor;
    while (is_scan_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!is_digit(*p)) return false;
    long long value = 0;
    for (; is_digit(*p); ++p) {
        // Once past INT_MAX the value only has to stay out of range, not exact.
        if (value <= INT_MAX) value = value * 10 + (*p - '0');
    }
    if (value > INT_MAX || (negative && value != 0)) return false;
    index = static_cast<int>(value);
    cursor = p;
    return true;
}

struct cell_triple {
    int row;
    int column;
    double value;
};

// A line that "%d %d %lf" converts completely, with both indices valid; text after the value is
// ignored. The line stops at its first NUL byte, as it does for the scanning functions.
bool scan_triple(const std::string& line, cell_triple& triple) {
    const char* cursor = line.c_str();
    return scan_cell_index(cursor, triple.row) && scan_cell_index(cursor, triple.column) &&
           std::sscanf(cursor, "%lf", &triple.value) == 1;
}

// A line that begins, after white space, with a number that "%lf" converts.
bool scan_number_line(const std::string& line, double& value) {
    return std::sscanf(line.c_str(), "%lf", &value) == 1;
}

// Grows the matrix, keeping it rectangular with 0.0 in new cells, until (row, column) exists; a
// later value for a cell replaces an earlier one.
void place_value(double_matrix& matrix, std::size_t row, std::size_t column, double value) {
    const std::size_t column_count = matrix.empty() ? 0 : matrix.front().size();
    if (row >= matrix.size()) matrix.resize(row + 1, double_vector(column_count, 0.0));
    if (column >= column_count) {
        for (double_vector& cells : matrix) cells.resize(column + 1, 0.0);
    }
    matrix[row][column] = value;
}

// Indexed modes: every triple is placed by its indices; any other line, the empty lines between
// column blocks included, changes nothing.
void read_indexed_cells(line_reader& lines, double_matrix& matrix) {
    std::string line;
    cell_triple triple{};
    while (lines.read_line(line)) {
        if (scan_triple(line, triple)) {
            place_value(matrix, static_cast<std::size_t>(triple.row),
                        static_cast<std::size_t>(triple.column), triple.value);
        }
    }
}

// Bare modes: number lines fill one column from row 0 downward, and every other line starts the
// next column, so two empty lines in a row leave a column of zeros.
void read_bare_cells(line_reader& lines, double_matrix& matrix) {
    std::string line;
    std::size_t row = 0;
    std::size_t column = 0;
    double value = 0.0;
    while (lines.read_line(line)) {
        if (scan_number_line(line, value)) {
            place_value(matrix, row, column, value);
            ++row;
        } else {
            ++column;
            row = 0;
        }
    }
}

// The closing modes end the matrix with a row and a column of zeros; they are dropped whatever
// they hold. Every row has a cell when the matrix has a row, since rows only appear by placing.
void drop_closing_row_and_column(double_matrix& matrix) {
    if (matrix.empty()) return;
    for (double_vector& cells : matrix) cells.pop_back();
    matrix.pop_back();
}

}  // namespace

double_matrix read_double_matrix_from_file(const char* file_name, output_mode mode) {
    const input_file file = open_for_reading(file_name);
    line_reader lines(file.get());
    double_matrix matrix;
    switch (mode) {
        case output_mode::indexed_lines:
        case output_mode::indexed_blocks:
            read_indexed_cells(lines, matrix);
            break;
        case output_mode::indexed_blocks_with_closing_zeros:
            read_indexed_cells(lines, matrix);
            drop_closing_row_and_column(matrix);
            break;
        case output_mode::bare_blocks:
            read_bare_cells(lines, matrix);
            break;
        case output_mode::bare_blocks_with_closing_zeros:
            read_bare_cells(lines, matrix);
            drop_closing_row_and_column(matrix);
            break;
        default:
            break;  // the writer leaves files of other modes empty
    }
    return matrix;
}

}  // namespace dislocorr
