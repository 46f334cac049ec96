#include <cmath>
#include <string>

#include "common/console.hpp"
#include "config/configuration.hpp"

namespace dislocorr {
namespace {

// Appends one unit copy per step of 1.0 until b is within sign_tolerance of zero; the strict
// comparisons and the double arithmetic decide borderline values such as 1.00001 (two copies).
void add_copies(configuration& lists, pos2d position, double b) {
    if (b > sign_tolerance) {
        do {
            lists.plus.push_back(position);
            ++lists.dislocation_total;
            b -= 1.0;
        } while (b > sign_tolerance);
    } else if (b < -sign_tolerance) {
        do {
            lists.minus.push_back(position);
            ++lists.dislocation_total;
            b += 1.0;
        } while (b < -sign_tolerance);
    }
}

// Whether add_copies would append more than limit copies. Below 2^31 each step of the loop
// subtracts 1.0 exactly while the value stays above 1, so after limit steps it holds
// |b| - limit, computed here in one subtraction.
bool more_copies_than(double b, std::uint64_t limit) {
    return std::fabs(b) - static_cast<double>(limit) > sign_tolerance;
}

}  // namespace

record_fate add_record(configuration& lists, double x, double y, double b,
                       std::uint64_t copy_limit) {
    if (x == 0.0 && y == 0.0) return record_fate::at_origin;
    if (std::fabs(b) >= largest_burgers_magnitude) return record_fate::burgers_too_large;
    if (more_copies_than(b, copy_limit)) return record_fate::too_many_copies;
    add_copies(lists, pos2d{x, y}, b);
    return record_fate::entered;
}

void add_record_warning(configuration& lists, record_fate fate, std::string_view invocation_name,
                        std::string_view where, std::uint64_t copy_limit) {
    switch (fate) {
        case record_fate::at_origin:
            lists.diagnostics += origin_warning;
            break;
        case record_fate::burgers_too_large:
            lists.diagnostics +=
                warning_line(invocation_name,
                             std::string(where) + ": dislocation with |b| of 2^31 or more dropped");
            break;
        case record_fate::too_many_copies:
            lists.diagnostics +=
                warning_line(invocation_name,
                             std::string(where) + ": dislocation with |b| of more than " +
                                 std::to_string(copy_limit) + " copies dropped (see --max-copies)");
            break;
        case record_fate::entered:
            break;
    }
}

}  // namespace dislocorr
