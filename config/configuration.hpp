// Configuration files: whitespace-separated numbers taken three at a time as records x y b.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.hpp"

namespace dislocorr {

// Burgers values within this distance of zero are no dislocation; it is also the end test of the
// loop that turns |b| into unit copies.
inline constexpr double sign_tolerance = 1e-5;

// Records with |b| at or above this are dropped: the copy loop would append that many positions.
inline constexpr double largest_burgers_magnitude = 2147483648.0;  // 2^31

// The whole content of a file, or nothing when it cannot be opened or read from its first byte
// (a directory, say). A read error further on keeps what was read and sets read_error.
struct file_contents {
    std::string bytes;
    bool read_error = false;
};
std::optional<file_contents> load_file(const char* file_name);

// "<invocation name> warning: unable to open <file name>\n", and that line written to standard
// error.
std::string unable_to_open_warning(std::string_view invocation_name, std::string_view file_name);
void warn_unable_to_open(std::string_view invocation_name, std::string_view file_name);

// Number of non-empty lines of a file (a line of any length counts once; a line that starts
// with a NUL byte counts as empty). Writes the open-failure warning and yields 0 when the file
// cannot be read.
int count_pass(const char* file_name, std::string_view invocation_name);

// Number of non-empty lines of text, as count_pass counts them.
int count_nonempty_lines(std::string_view text);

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
// silently; one with |b| >= 2^31 with a warning. file_name and invocation_name only label the
// warnings.
configuration read_configuration(std::string_view text, std::string_view file_name,
                                 std::string_view invocation_name);

// The rule for one record x y b, wherever the record comes from: at the origin (0, 0) it is
// dropped; with |b| >= 2^31 it is dropped; otherwise it enters the plus or the minus list once per
// started unit of |b|, or not at all for |b| <= sign_tolerance. What happened decides the warning.
enum class record_fate { entered, at_origin, burgers_too_large };
record_fate add_record(configuration& lists, double x, double y, double b);

// The warning of a dropped record, added to lists.diagnostics; where ("conf.txt: line 4") says
// where the record came from. The origin warning names no place: its text is fixed.
void add_record_warning(configuration& lists, record_fate fate, std::string_view invocation_name,
                        std::string_view where);
inline constexpr std::string_view origin_warning = "Warning: Dislocation in the origin! ";

// Reads a snapshot held in memory, rows of x y b (row-major, three values a row), by the rules of a
// file: the record rule above, and a row with a value that is not finite (a file cannot hold one)
// ends the reading with a warning, as text that is not a number ends a file's. label names the
// snapshot in the warnings ("snapshot 2: row 7: ...", rows counted from 0).
configuration read_snapshot(std::span<const double> rows, std::string_view label,
                            std::string_view invocation_name);

// The single warnings of a diagnostics text, each without its line feed or, for the origin
// warning, its closing blank: "<name> warning: ..." lines and origin warnings run together.
std::vector<std::string_view> diagnostic_messages(std::string_view diagnostics);

}  // namespace dislocorr
