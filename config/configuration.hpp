// Configuration files: whitespace-separated numbers taken three at a time as records x y b.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Records whose |b| makes more unit copies than the copy limit are dropped too: the pairs grow
// with the square of the copies, so one record of 10^5 copies means 10^10 pairs (seconds of
// counting), 10^7 copies hours and 10^9 more memory than a machine has. --max-copies raises the
// limit up to 2^31.
inline constexpr std::uint64_t default_copy_limit = 100000;
inline constexpr std::uint64_t largest_copy_limit = std::uint64_t{1} << 31;

// The whole content of a file, or nothing when it cannot be opened or read from its first byte
// (a directory, say). A read error further on keeps what was read and sets read_error.
struct file_contents {
    std::string bytes;
    bool read_error = false;
};
std::optional<file_contents> load_file(const char* file_name);

// "<invocation name> warning: unable to open <file name>", written to standard error.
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
// silently; one with |b| >= 2^31, or one that would make more than copy_limit copies, with a
// warning. file_name and invocation_name only label the warnings.
configuration read_configuration(std::string_view text, std::string_view file_name,
                                 std::string_view invocation_name,
                                 std::uint64_t copy_limit = default_copy_limit);

}  // namespace dislocorr
