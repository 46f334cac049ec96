#include <cmath>
#include <string>

#include "common/console.hpp"
#include "config/configuration.hpp"

namespace dislocorr {

configuration read_snapshot(std::span<const double> rows, std::string_view label,
                            std::string_view invocation_name) {
    configuration result;
    const std::size_t row_count = rows.size() / 3;
    for (std::size_t row = 0; row < row_count; ++row) {
        const double x = rows[3 * row];
        const double y = rows[3 * row + 1];
        const double b = rows[3 * row + 2];
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(b)) {
            result.diagnostics +=
                warning_line(invocation_name, std::string(label) + ": reading stopped at row " +
                                                  std::to_string(row) + ": not a finite number");
            break;
        }
        const record_fate fate = add_record(result, x, y, b);
        if (fate != record_fate::entered) {
            add_record_warning(result, fate, invocation_name,
                               std::string(label) + ": row " + std::to_string(row));
        }
    }
    return result;
}

}  // namespace dislocorr
