#include <algorithm>
#include <cstring>
#include <string>

#include "common/console.hpp"
#include "config/configuration.hpp"
#include "config/number_scan.hpp"

namespace dislocorr {
namespace {

// Lines starting at a line start of text that are neither empty nor start with a NUL byte, for a
// text of whole lines without a comment marker: one pass the compiler can vectorise, for first
// files of billions of lines.
std::int64_t count_whole_lines(std::string_view text) {
    const auto* const p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::int64_t count = static_cast<std::int64_t>(p[0] != '\n' && p[0] != '\0');
    // Blocks short enough for a byte-wide sum, which the compiler turns into wide vector code.
    constexpr std::size_t block = 255;
    for (std::size_t begin = 1; begin < n; begin += block) {
        const std::size_t end = std::min(n, begin + block);
        unsigned char in_block = 0;
        for (std::size_t i = begin; i < end; ++i) {
            // The comparisons joined by a bitwise and, without branches, so that the loop
            // vectorises.
            // NOLINTBEGIN(readability-implicit-bool-conversion)
            in_block +=
                static_cast<unsigned char>((p[i - 1] == '\n') & (p[i] != '\n') & (p[i] != '\0'));
            // NOLINTEND(readability-implicit-bool-conversion)
        }
        count += in_block;
    }
    return count;
}

}  // namespace

std::string unable_to_open_warning(std::string_view invocation_name, std::string_view file_name) {
    return warning_line(invocation_name, "unable to open " + std::string(file_name));
}

void warn_unable_to_open(std::string_view invocation_name, std::string_view file_name) {
    write_err(unable_to_open_warning(invocation_name, file_name));
}

void line_counter::add_slowly(std::string_view piece) {
    for (const char c : piece) {
        switch (state_) {
            case state::at_line_start:
                if (c == '\n') break;
                if (c == '\0' || c == comment_marker) {
                    state_ = state::not_counted;
                } else if (is_blank(c)) {
                    state_ = state::in_leading_blanks;
                } else {
                    ++count_;
                    state_ = state::counted;
                }
                break;
            case state::in_leading_blanks:
                // A line of blanks only counts; blanks before '#' make a comment line.
                if (c == comment_marker) {
                    state_ = state::not_counted;
                } else if (!is_blank(c)) {
                    ++count_;
                    state_ = c == '\n' ? state::at_line_start : state::counted;
                }
                break;
            case state::counted:
            case state::not_counted:
                if (c == '\n') state_ = state::at_line_start;
                break;
        }
    }
}

void line_counter::add(std::string_view piece) {
    while (start_checked_ < byte_order_mark.size() && !piece.empty()) {
        if (piece.front() == byte_order_mark[start_checked_]) {
            piece.remove_prefix(1);
            ++start_checked_;
            continue;
        }
        // No mark after all: the bytes held back were text.
        add_slowly(byte_order_mark.substr(0, start_checked_));
        start_checked_ = byte_order_mark.size();
    }
    if (piece.empty()) return;
    const std::size_t last_break = piece.rfind('\n');
    if (last_break == std::string_view::npos) {
        add_slowly(piece);
        return;
    }
    // The line that was open ends at the first line break; the lines after it up to the last
    // break are whole and go the fast way when none of them can be a comment; the line left open
    // at the end goes slowly.
    std::size_t whole_begin = 0;
    if (state_ != state::at_line_start) {
        whole_begin = piece.find('\n') + 1;
        add_slowly(piece.substr(0, whole_begin));
    }
    const std::string_view whole = piece.substr(whole_begin, last_break + 1 - whole_begin);
    if (!whole.empty()) {
        if (std::memchr(whole.data(), comment_marker, whole.size()) == nullptr) {
            count_ += count_whole_lines(whole);
        } else {
            add_slowly(whole);
        }
    }
    add_slowly(piece.substr(last_break + 1));
}

void line_counter::drop_open_line() {
    start_checked_ = byte_order_mark.size();
    if (state_ == state::counted) --count_;
    state_ = state::at_line_start;
}

std::int64_t count_lines(std::string_view text) {
    line_counter counter;
    counter.add(text);
    return counter.count();
}

namespace {

std::int64_t whole_line_count(line_counter& counter, const load_status& status) {
    // As reading keeps only the whole lines before damaged compressed data.
    if (status.cut_short) counter.drop_open_line();
    return counter.count();
}

}  // namespace

std::optional<std::int64_t> count_pass(const char* file_name, std::string_view invocation_name) {
    line_counter counter;
    const std::optional<load_status> status =
        stream_file_text(file_name, [&counter](std::string_view piece) { counter.add(piece); });
    if (!status) {
        warn_unable_to_open(invocation_name, file_name);
        return std::nullopt;
    }
    return whole_line_count(counter, *status);
}

std::int64_t count_pass_of_contents(const file_contents& contents) {
    const file_text text = decompressed_text(contents);
    line_counter counter;
    counter.add(text.text);
    return whole_line_count(counter, text.status);
}

}  // namespace dislocorr
