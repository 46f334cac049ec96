// Configuration files: records x y b, either whitespace-separated numbers taken three at a time
// or one record a line from chosen fields; lines whose first non-blank character is '#' are
// comments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.hpp"
#include "config/load_file.hpp"
#include "config/periodic_box.hpp"

namespace dislocorr {

// Burgers values within this distance of zero are no dislocation; it is also the end test of the
// loop that turns |b| into unit copies.
inline constexpr double sign_tolerance = 1e-5;

// Records with |b| at or above this are dropped: the copy loop would append that many positions.
inline constexpr double largest_burgers_magnitude = 2147483648.0;  // 2^31

// The first non-blank character of a comment line.
inline constexpr char comment_marker = '#';

// Records whose |b| makes more unit copies than the copy limit are dropped too: the pairs grow
// with the square of the copies, so one record of 10^5 copies means 10^10 pairs (seconds of
// counting), 10^7 copies hours and 10^9 more memory than a machine has. --max-copies raises the
// limit up to 2^31.
inline constexpr std::uint64_t default_copy_limit = 100000;
inline constexpr std::uint64_t largest_copy_limit = std::uint64_t{1} << 31;

// "<invocation name> warning: unable to open <file name>", written to standard error.
void warn_unable_to_open(std::string_view invocation_name, std::string_view file_name);

// Counts the lines of a text handed over in pieces: every line that is not empty and does not
// start with a NUL byte, except comment lines (lines of blanks only count). A line of any length
// counts once.
class line_counter {
  public:
    void add(std::string_view piece);
    // Forgets the line that is still open (the text stopped inside it).
    void drop_open_line();
    std::int64_t count() const { return count_ + (state_ == state::in_leading_blanks ? 1 : 0); }

  private:
    enum class state { at_line_start, in_leading_blanks, counted, not_counted };
    void add_slowly(std::string_view piece);
    state state_ = state::at_line_start;
    std::int64_t count_ = 0;
};

// The lines of a whole text, as line_counter counts them.
std::int64_t count_lines(std::string_view text);

// The lines of a file as line_counter counts them, the file decompressed when it is compressed.
// Writes the open-failure warning and yields 0 when the file cannot be read; other trouble with
// the file is reported when it is read.
std::int64_t count_pass(const char* file_name, std::string_view invocation_name);

// The 1-based fields of a line that hold x, y and b.
struct column_layout {
    int x;
    int y;
    int b;
};

struct read_options {
    // nullopt: the numbers are taken three at a time, line breaks meaning nothing.
    std::optional<column_layout> columns;
    // Reduce every position into [0, L) along each axis after reading.
    bool wrap = false;
    // The periodic box, for wrap and the out-of-box warning.
    box_lengths box{1.0, 1.0};
    // Records that would make more unit copies than this are dropped with a warning.
    std::uint64_t copy_limit = default_copy_limit;
};

// One configuration, read: the plus and minus positions in file order, and the standard-error
// text that reading produced (origin warnings, the reason reading stopped early).
struct configuration {
    std::vector<pos2d> plus;
    std::vector<pos2d> minus;
    std::int64_t dislocation_total = 0;
    std::string diagnostics;
};

// Reads records from text until its end or the first text that is not a number. A record at the
// origin is dropped with "Warning: Dislocation in the origin! "; one with |b| <= sign_tolerance
// silently; one with |b| >= 2^31, or one that would make more than options.copy_limit copies,
// with a warning. Without columns, a first data line that holds
// a count of numbers that is not a multiple of three gets a warning. Then the positions are
// wrapped, or, unless wrapping, a warning names the axes along which they lie too far apart for the
// minimum image. file_name and invocation_name only label the warnings.
configuration read_configuration(std::string_view text, std::string_view file_name,
                                 std::string_view invocation_name, const read_options& options);

}  // namespace dislocorr
