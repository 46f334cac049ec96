#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "common/console.hpp"
#include "common/scan_space.hpp"
#include "matrixio/matrixio.hpp"

namespace dislocorr {
namespace {

// A problem found while reading; read_double_matrix_or_throw adds the file's name.
struct unreadable {
    std::string reason;
};

std::string system_reason(int error_number) {
    return std::generic_category().message(error_number);
}

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using input_file = std::unique_ptr<std::FILE, file_closer>;

struct opened_file {
    input_file file;
    // The size of a regular file; 0 for a pipe or a device, whose size is not known beforehand.
    std::uint64_t known_size = 0;
};

// fopen succeeds on a directory and its reads then fail, which would pass for an empty file; a
// directory is therefore reported like any other name that cannot be opened.
opened_file open_for_reading(const char* file_name) {
    opened_file opened{input_file(std::fopen(file_name, "r"))};
    if (opened.file == nullptr) {
        throw matrix_file_error(matrix_file_error::cause::cannot_open, file_name,
                                system_reason(errno));
    }
    struct stat status {};
    if (fstat(fileno(opened.file.get()), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            throw matrix_file_error(matrix_file_error::cause::cannot_open, file_name,
                                    system_reason(EISDIR));
        }
        if (S_ISREG(status.st_mode)) opened.known_size = static_cast<std::uint64_t>(status.st_size);
    }
    return opened;
}

// Hands out the lines of a file one at a time, with any bytes in them, without their line feed.
// A last line without a line feed is a line like the others. A line longer than
// matrix_line_bytes_at_most ends the reading, so that endless input without line feeds
// (/dev/zero) neither hangs nor fills the memory.
class line_reader {
  public:
    line_reader(std::FILE* file, std::uint64_t known_size,
                const std::function<void()>& between_chunks)
        : file_(file), known_size_(known_size), between_chunks_(between_chunks) {}

    // False once no line is left.
    bool read_line(std::string& line) {
        line.clear();
        for (;;) {
            if (begin_ == end_ && !refill()) {
                if (line.empty()) return false;
                ++line_number_;
                return true;
            }
            const char* start = buffer_.data() + begin_;
            const std::size_t available = end_ - begin_;
            const void* feed = std::memchr(start, '\n', available);
            const std::size_t length =
                feed == nullptr ? available
                                : static_cast<std::size_t>(static_cast<const char*>(feed) - start);
            if (line.size() + length > matrix_line_bytes_at_most) {
                throw unreadable{"line " + std::to_string(line_number_ + 1) + " is longer than " +
                                 std::to_string(matrix_line_bytes_at_most) + " bytes"};
            }
            line.append(start, length);
            const std::size_t taken = feed == nullptr ? length : length + 1;
            begin_ += taken;
            bytes_read_ += taken;
            if (feed != nullptr) {
                ++line_number_;
                return true;
            }
        }
    }

    // The bytes that may back the cells given so far: the whole of a regular file, otherwise
    // what has been read up to the end of the latest line.
    std::uint64_t backing_bytes() const { return std::max(known_size_, bytes_read_); }

  private:
    bool refill() {
        begin_ = 0;
        while (true) {
            if (between_chunks_) between_chunks_();
            end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
            if (std::ferror(file_) == 0) return end_ != 0;
            if (errno != EINTR) throw unreadable{"a read failed: " + system_reason(errno)};
            // A signal interrupted the read: its bytes so far are kept, and after the caller's
            // look at the signal the reading goes on.
            std::clearerr(file_);
            if (end_ != 0) return true;
        }
    }

    std::FILE* file_;
    std::uint64_t known_size_;
    const std::function<void()>& between_chunks_;
    std::array<char, 1 << 16> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t line_number_ = 0;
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

// Refuses extents that the file's bytes cannot back, before any memory is taken for them, naming
// the tighter of the two bounds. Both extents are at most INT_MAX + 1, so their product fits.
void check_extents(std::size_t rows, std::size_t columns, std::size_t row, std::size_t column,
                   std::uint64_t backing_bytes) {
    const std::uint64_t cells = static_cast<std::uint64_t>(rows) * columns;
    const std::uint64_t backed =
        std::max<std::uint64_t>(matrix_cells_always_allowed, backing_bytes);
    const bool capped = backed > matrix_cells_at_most;
    if (cells <= (capped ? matrix_cells_at_most : backed)) return;
    std::string reason = "the value at row " + std::to_string(row) + ", column " +
                         std::to_string(column) + " makes the matrix " + std::to_string(rows) +
                         " x " + std::to_string(columns) + " cells, more than the ";
    if (capped) {
        reason += std::to_string(matrix_cells_at_most) + " a matrix file may describe";
    } else {
        reason += std::to_string(backed) + " a file of " + std::to_string(backing_bytes) +
                  " bytes may describe";
    }
    throw unreadable{std::move(reason)};
}

// Grows the matrix, keeping it rectangular with 0.0 in new cells, until (row, column) exists; a
// later value for a cell replaces an earlier one.
void place_value(double_matrix& matrix, std::size_t row, std::size_t column, double value,
                 const line_reader& lines) {
    const std::size_t column_count = matrix.empty() ? 0 : matrix.front().size();
    if (row >= matrix.size() || column >= column_count) {
        check_extents(std::max(matrix.size(), row + 1), std::max(column_count, column + 1), row,
                      column, lines.backing_bytes());
    }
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
                        static_cast<std::size_t>(triple.column), triple.value, lines);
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
            place_value(matrix, row, column, value, lines);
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

double_matrix read_cells(line_reader& lines, output_mode mode) {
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

}  // namespace

double_matrix read_double_matrix_or_throw(const char* file_name, output_mode mode) {
    return read_double_matrix_or_throw(file_name, mode, {});
}

double_matrix read_double_matrix_or_throw(const char* file_name, output_mode mode,
                                          const std::function<void()>& between_chunks) {
    const opened_file opened = open_for_reading(file_name);
    try {
        line_reader lines(opened.file.get(), opened.known_size, between_chunks);
        return read_cells(lines, mode);
    } catch (const unreadable& problem) {
        throw matrix_file_error(matrix_file_error::cause::cannot_read, file_name, problem.reason);
    } catch (const std::bad_alloc&) {
        throw matrix_file_error(matrix_file_error::cause::cannot_read, file_name,
                                "not enough memory for the matrix");
    }
}

// The open failure keeps the message of the writer's, without the reason, so that both halves
// of the module report a file that cannot be opened alike.
double_matrix read_double_matrix_from_file(const char* file_name, output_mode mode) {
    try {
        return read_double_matrix_or_throw(file_name, mode);
    } catch (const matrix_file_error& error) {
        const bool unopenable = error.what_failed() == matrix_file_error::cause::cannot_open;
        std::string line = "Error: ";
        line += unopenable ? "unable to open " + error.path() : std::string(error.what());
        line += '\n';
        write_err(line);
        exit_process(1);
    }
}

}  // namespace dislocorr
