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

}  // namespace

configuration read_configuration(std::string_view text, std::string_view file_name,
                                 std::string_view invocation_name) {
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

        const record_fate fate = add_record(result, field[0], field[1], field[2]);
        if (fate != record_fate::entered) {
            add_record_warning(
                result, fate, invocation_name,
                std::string(file_name) + ": line " + std::to_string(lines.line_at(record_start)));
        }
    }
    return result;
}

}  // namespace dislocorr
