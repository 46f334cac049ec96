// Configuration files: records x y b, either whitespace-separated numbers taken three at a time
// or one record a line from chosen fields; lines whose first non-blank character is '#' are
// comments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// The UTF-8 byte-order mark that some editors put before the text; reading and the count pass
// skip it at the start of a file.
inline constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Records whose |b| makes more unit copies than the copy limit are dropped too: the pairs grow
// with the square of the copies, so one record of 10^5 copies means 10^10 pairs (seconds of
// counting), 10^7 copies hours and 10^9 more memory than a machine has. --max-copies raises the
// limit up to 2^31.
inline constexpr std::uint64_t default_copy_limit = 100000;
inline constexpr std::uint64_t largest_copy_limit = std::uint64_t{1} << 31;

// "<invocation name> warning: unable to open <file name>\n", and that line written to standard
// error.
std::string unable_to_open_warning(std::string_view invocation_name, std::string_view file_name);
void warn_unable_to_open(std::string_view invocation_name, std::string_view file_name);

// Counts the lines of a text handed over in pieces: every line that is not empty and does not
// start with a NUL byte, except comment lines (lines of blanks only count). A line of any length
// counts once; a byte-order mark at the start of the text is no part of its first line.
class line_counter {
  public:
    void add(std::string_view piece);
    // Forgets the line that is still open (the text stopped inside it).
    void drop_open_line();
    std::int64_t count() const {
        // Held-back bytes of a text that ended inside the mark are a line of their own.
        const bool held_back = start_checked_ > 0 && start_checked_ < byte_order_mark.size();
        return count_ + (state_ == state::in_leading_blanks || held_back ? 1 : 0);
    }

  private:
    enum class state { at_line_start, in_leading_blanks, counted, not_counted };
    void add_slowly(std::string_view piece);
    // Bytes of the text's start compared with the byte-order mark so far: each matching one is
    // held back, the others go on as text; byte_order_mark.size() once it is decided.
    std::size_t start_checked_ = 0;
    state state_ = state::at_line_start;
    std::int64_t count_ = 0;
};

// The lines of a whole text, as line_counter counts them.
std::int64_t count_lines(std::string_view text);

// The lines of a file as line_counter counts them, the file decompressed when it is compressed.
// Writes the open-failure warning and yields nothing when the file cannot be read; other trouble
// with the file is reported when it is read.
std::optional<std::int64_t> count_pass(const char* file_name, std::string_view invocation_name);

// count_pass of a file's contents already loaded (a pipe read once).
std::int64_t count_pass_of_contents(const file_contents& contents);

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
    // Whole records read (x, y and b), the dropped ones too: none means that nothing of the file
    // is a snapshot, as opposed to a snapshot whose records were all dropped or of one sign.
    std::int64_t records_read = 0;
    // The reading ended at text that is not a record (not a number, a short --columns line, a
    // value that is not finite), not at the end.
    bool stopped_early = false;
};

// Reads records from text, after a leading byte-order mark, until its end or the first text that
// is not a number. A record at the
// origin is dropped with "Warning: Dislocation in the origin! "; one with |b| <= sign_tolerance
// silently; one with |b| >= 2^31, or one that would make more than options.copy_limit copies,
// with a warning. Without columns, a first data line that holds
// a count of numbers that is not a multiple of three gets a warning. Then the positions are
// wrapped, or, unless wrapping, a warning names the axes along which they lie too far apart for the
// minimum image. file_name and invocation_name only label the warnings.
configuration read_configuration(std::string_view text, std::string_view file_name,
                                 std::string_view invocation_name, const read_options& options);

// The rule for one record x y b, wherever the record comes from: at the origin (0, 0) it is
// dropped; with |b| >= 2^31 or more than copy_limit unit copies it is dropped; otherwise it
// enters the plus or the minus list once per started unit of |b|, or not at all for
// |b| <= sign_tolerance. What happened decides the warning.
enum class record_fate { entered, at_origin, burgers_too_large, too_many_copies };
record_fate add_record(configuration& lists, double x, double y, double b,
                       std::uint64_t copy_limit);

// The warning of a dropped record, added to lists.diagnostics; where ("conf.txt: line 4") says
// where the record came from, copy_limit is the limit the record exceeded. The origin warning
// names no place: its text is fixed.
void add_record_warning(configuration& lists, record_fate fate, std::string_view invocation_name,
                        std::string_view where, std::uint64_t copy_limit);
inline constexpr std::string_view origin_warning = "Warning: Dislocation in the origin! ";

// After reading: the positions reduced into the box with options.wrap, else the warning that
// names the axes along which they lie too far apart for the minimum image. label names the file
// or snapshot in the warning.
void apply_box_rule(configuration& lists, const read_options& options, std::string_view label,
                    std::string_view invocation_name);

// A snapshot held in memory: row after row of width values (row-major).
struct snapshot_table {
    std::span<const double> values;
    std::size_t width = 3;
};

// Reads a snapshot held in memory by the rules of a file: x, y and b from the columns of
// options.columns (1-based, as --columns), else from the first three; the record rule above; a
// row with a value that is not finite (a file cannot hold one) ends the reading with a warning, as
// text that is not a number ends a file's; then the box rule. label names the snapshot in the
// warnings ("snapshot 2: row 7: ...", rows counted from 0). The caller checks that the width holds
// the columns.
configuration read_snapshot(const snapshot_table& rows, std::string_view label,
                            std::string_view invocation_name, const read_options& options);

// The single warnings of a diagnostics text, each without its line feed or, for the origin
// warning, its closing blank: "<name> warning: ..." lines and origin warnings run together.
std::vector<std::string_view> diagnostic_messages(std::string_view diagnostics);

}  // namespace dislocorr
