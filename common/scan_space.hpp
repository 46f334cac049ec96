// The white space of the classic locale: what "%d" and "%lf" skip before a number and what
// separates the numbers of a line.
#pragma once

namespace dislocorr {

// Blank, tab, line feed, vertical tab, form feed, return.
constexpr bool is_scan_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace dislocorr
