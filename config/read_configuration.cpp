#include <algorithm>
#include <cmath>
#include <string>

#include "common/console.hpp"
#include "config/configuration.hpp"
#include "config/number_scan.hpp"

namespace dislocorr {
namespace {

// Line numbers for warnings, counted forward only, so a file full of bad records stays linear.
class line_counter {
  public:
    explicit line_counter(std::string_view text) : text_(text) {}
    long line_at(std::size_t offset) {
        const auto begin = text_.begin() + static_cast<long>(counted_up_to_);
        const auto end = text_.begin() + static_cast<long>(offset);
        line_ += std::count(begin, end, '\n');
        counted_up_to_ = offset;
        return line_;
    }

  private:
    std::string_view text_;
    std::size_t counted_up_to_ = 0;
    long line_ = 1;
};

void add_warning(configuration& result, std::string_view invocation_name,
                 std::string_view message) {
    result.diagnostics += warning_line(invocation_name, message);
}

// Appends one unit copy per step of 1.0 until b is within sign_tolerance of zero; the strict
// comparisons and the double arithmetic decide borderline values such as 1.00001 (two copies).
void add_copies(configuration& result, pos2d position, double b) {
    if (b > sign_tolerance) {
        do {
            result.plus.push_back(position);
            ++result.dislocation_total;
            b -= 1.0;
        } while (b > sign_tolerance);
    } else if (b < -sign_tolerance) {
        do {
            result.minus.push_back(position);
            ++result.dislocation_total;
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

configuration read_configuration(std::string_view text, std::string_view file_name,
                                 std::string_view invocation_name, std::uint64_t copy_limit) {
    configuration result;
    line_counter lines(text);
    std::size_t position = 0;
    while (true) {
        double field[3];
        std::size_t record_start = 0;
        bool complete = true;
        for (int k = 0; k < 3; ++k) {
            const scan_result scanned = scan_number(text, position);
            if (scanned.status == scan_status::number) {
                field[k] = scanned.value;
                if (k == 0) record_start = scanned.start;
                continue;
            }
            if (scanned.status == scan_status::rejected) {
                add_warning(result, invocation_name,
                            std::string(file_name) + ": reading stopped at line " +
                                std::to_string(lines.line_at(scanned.start)) + ": not a number");
            }
            // At the end of the input one or two numbers of a last record are dropped silently.
            complete = false;
            break;
        }
        if (!complete) break;

        const double x = field[0];
        const double y = field[1];
        const double b = field[2];
        if (x == 0.0 && y == 0.0) {
            result.diagnostics += "Warning: Dislocation in the origin! ";
        } else if (std::fabs(b) >= largest_burgers_magnitude) {
            add_warning(result, invocation_name,
                        std::string(file_name) + ": line " +
                            std::to_string(lines.line_at(record_start)) +
                            ": dislocation with |b| of 2^31 or more dropped");
        } else if (more_copies_than(b, copy_limit)) {
            add_warning(result, invocation_name,
                        std::string(file_name) + ": line " +
                            std::to_string(lines.line_at(record_start)) +
                            ": dislocation with |b| " + "of more than " +
                            std::to_string(copy_limit) + " copies dropped (see --max-copies)");
        } else {
            add_copies(result, pos2d{x, y}, b);
        }
    }
    return result;
}

}  // namespace dislocorr
