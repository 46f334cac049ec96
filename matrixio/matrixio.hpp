// Matrix and vector text files.
//
// A matrix file lists cells column by column (the row index runs fastest), one cell a line, in
// one of the layouts of output_mode. Values use the default number format of C++ streams: at
// most six significant digits.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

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
// five modes creates an empty file. The file is created or emptied before anything else. Throws
// matrix_file_error (below) when the file cannot be opened (nothing is written) or cannot be
// written or closed completely (what was written stays), or when the memory for its text runs
// out (the file stays empty); never prints anything and never ends the process.
void write_double_matrix_or_throw(const double_matrix& matrix, const char* file_name,
                                  output_mode mode);

// write_double_matrix_or_throw for command-line tools; the closing modes leave every row with
// exactly the column count of row 0. When the file cannot be opened, or cannot be written or
// closed completely, writes "Error: unable to open <name>" or "Error: unable to write <name>" to
// standard error and ends the process with status 1.
void print_double_matrix_to_file(double_matrix& matrix, const char* file_name, output_mode mode);

// Bounds of the reader, which keep a short or an endless file from taking all the memory. Every
// cell a file lists takes at least one byte of it, so a file may describe at most one cell per
// byte: the cells of the extents its indices or blocks give, closing row and column included,
// since the cells it leaves out are held as zeros. Any matrix of up to
// matrix_cells_always_allowed cells is accepted, and none of more than matrix_cells_at_most
// (2 GiB of values). Input that is not a regular file (a pipe) has no size beforehand; its cells
// are backed by the bytes read up to the line that gives them. A line may hold at most
// matrix_line_bytes_at_most bytes besides its line feed.
inline constexpr std::size_t matrix_cells_always_allowed = std::size_t{1} << 20;
inline constexpr std::size_t matrix_cells_at_most = std::size_t{1} << 28;
inline constexpr std::size_t matrix_line_bytes_at_most = std::size_t{1} << 20;

// Why read_double_matrix_or_throw could not read a file, or write_double_matrix_or_throw could
// not write one; what() is "unable to open <path>: <reason>", "unable to read <path>: <reason>"
// or "unable to write <path>: <reason>".
class matrix_file_error : public std::runtime_error {
  public:
    enum class cause {
        cannot_open,   // missing, not permitted, a directory (a missing directory when writing)
        cannot_read,   // a read failed, or the file exceeds the reader's bounds or the memory
        cannot_write,  // a write or the close failed (a full disk), or the memory ran out
    };
    matrix_file_error(cause what_failed, std::string path, std::string reason);
    cause what_failed() const noexcept { return what_failed_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }

  private:
    cause what_failed_;
    std::string path_;
    std::string reason_;
};

// Reads a file written in mode back into a matrix of the written extents (the closing modes drop
// the closing row and column again); a file without usable lines, or a mode outside the five,
// gives a matrix with no rows. Throws matrix_file_error when the file cannot be opened or read,
// or breaks the reader's bounds; never ends the process.
double_matrix read_double_matrix_or_throw(const char* file_name, output_mode mode);

// The same, calling between_chunks before each chunk of the file is read (every 64 KiB) and
// again after a read that a signal interrupted: a caller that can be interrupted (Ctrl-C in an
// interpreter) looks for it there, and an exception that between_chunks throws ends the reading
// and leaves the function as it is. Endless input (a pipe that never closes) stays interruptible.
double_matrix read_double_matrix_or_throw(const char* file_name, output_mode mode,
                                          const std::function<void()>& between_chunks);

// read_double_matrix_or_throw for command-line tools: on an error it writes
// "Error: unable to open <name>", or "Error: unable to read <name>: <reason>", to standard error
// and ends the process with status 1.
double_matrix read_double_matrix_from_file(const char* file_name, output_mode mode);

// Writes one "index<TAB>value" line per element. Returns whether the whole file was written;
// never prints anything and never ends the process.
bool print_double_vector_to_file(double_vector vector, const char* file_name);

}  // namespace dislocorr
