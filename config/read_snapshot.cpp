/*
 * Builds the plus and minus lists from a table of doubles in memory, passing each row through
 * add_record and the finished lists through apply_box_rule, as the text reader does.
 */
#include <cmath>
#include <string>

#include "common/console.hpp"
#include "config/configuration.hpp"

namespace dislocorr {

configuration read_snapshot(const snapshot_table& rows, std::string_view label,
                            std::string_view invocation_name, const read_options& options) {
    // Layout fields count from 1, hence the - 1 in the indexing below.
    const column_layout layout = options.columns.value_or(column_layout{1, 2, 3});
    const std::size_t width = rows.width;
    configuration result;
    // A zero width yields no rows instead of a division by zero, and a trailing partial row is
    // ignored: 8 values at width 3 give 2 rows.
    const std::size_t row_count = width == 0 ? 0 : rows.values.size() / width;
    for (std::size_t row = 0; row < row_count; ++row) {
        const double* values = rows.values.data() + row * width;
        const double x = values[layout.x - 1];
        const double y = values[layout.y - 1];
        const double b = values[layout.b - 1];
        // A NaN b would fail every comparison in add_record and count as entered without adding a
        // copy.
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(b)) {
            result.diagnostics +=
                warning_line(invocation_name, std::string(label) + ": reading stopped at row " +
                                                  std::to_string(row) + ": not a finite number");
            result.stopped_early = true;
            // Rows already entered stay and still get the box rule.
            break;
        }
        ++result.records_read;
        const record_fate fate = add_record(result, x, y, b, options.copy_limit);
        if (fate != record_fate::entered) {
            add_record_warning(result, fate, invocation_name,
                               std::string(label) + ": row " + std::to_string(row),
                               options.copy_limit);
        }
    }
    apply_box_rule(result, options, label, invocation_name);
    return result;
}

}  // namespace dislocorr
