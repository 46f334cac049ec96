#include <algorithm>
#include <cmath>
#include <string>

#include "common/console.hpp"
#include "common/number_format.hpp"
#include "config/configuration.hpp"
#include "config/number_scan.hpp"

namespace dislocorr {
namespace {

// Line numbers for warnings, counted forward only, so a file full of bad records stays linear.
class line_numbers {
  public:
    explicit line_numbers(std::string_view text) : text_(text) {}
    long line_at(std::size_t offset) {
        const auto* const begin = text_.begin() + static_cast<long>(counted_up_to_);
        const auto* const end = text_.begin() + static_cast<long>(offset);
        line_ += std::count(begin, end, '\n');
        counted_up_to_ = offset;
        return line_;
    }

  private:
    std::string_view text_;
    std::size_t counted_up_to_ = 0;
    long line_ = 1;
};

// Labels the warnings of one file, and the copy limit they name.
struct file_labels {
    std::string_view file_name;
    std::string_view invocation_name;
    std::uint64_t copy_limit;
};

void add_warning(configuration& result, const file_labels& labels, std::string_view message) {
    result.diagnostics += warning_line(labels.invocation_name,
                                       std::string(labels.file_name) + ": " + std::string(message));
}

void add_reading_stopped(configuration& result, const file_labels& labels, long line,
                         std::string_view reason) {
    result.stopped_early = true;
    add_warning(result, labels,
                "reading stopped at line " + std::to_string(line) + ": " + std::string(reason));
}

// The record rule, and its warning for a record read on the given line.
// Alike in type by their meaning: a record's numbers and the line it was read on.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void read_record(configuration& result, const file_labels& labels, double x, double y, double b,
                 long line) {
    ++result.records_read;
    const record_fate fate = add_record(result, x, y, b, labels.copy_limit);
    if (fate != record_fate::entered) {
        add_record_warning(result, fate, labels.invocation_name,
                           std::string(labels.file_name) + ": line " + std::to_string(line),
                           labels.copy_limit);
    }
}

std::size_t end_of_line(std::string_view text, std::size_t offset) {
    const std::size_t end = text.find('\n', offset);
    return end == std::string_view::npos ? text.size() : end;
}

// Whether the character at offset is the first non-blank one of its line.
bool first_on_its_line(std::string_view text, std::size_t offset) {
    for (std::size_t i = offset; i > 0; --i) {
        const char c = text[i - 1];
        if (c == '\n') return true;
        if (!is_blank(c)) return false;
    }
    return true;
}

// The first whitespace-separated field of line from offset on, and offset moved past it; empty
// when only blanks are left.
std::string_view next_field(std::string_view line, std::size_t& offset) {
    while (offset < line.size() && is_blank(line[offset])) ++offset;
    const std::size_t begin = offset;
    while (offset < line.size() && !is_blank(line[offset])) ++offset;
    return line.substr(begin, offset - begin);
}

bool is_comment_or_blank(std::string_view line) {
    std::size_t offset = 0;
    const std::string_view first = next_field(line, offset);
    return first.empty() || first.front() == comment_marker;
}

// Calls visit(row, line) for every line that is neither a comment nor blank, in order, until
// visit returns false.
template <class Visit>
void for_each_data_line(std::string_view text, Visit&& visit) {
    long line = 1;
    for (std::size_t begin = 0; begin < text.size(); ++line) {
        const std::size_t end = end_of_line(text, begin);
        const std::string_view row = text.substr(begin, end - begin);
        begin = end + 1;
        if (is_comment_or_blank(row)) continue;
        if (!visit(row, line)) return;
    }
}

// How many numbers the line holds when it holds numbers only; nullopt when it holds other text
// (the reading stops there anyway, with its own warning).
std::optional<std::size_t> numbers_on_line(std::string_view line) {
    std::size_t count = 0;
    std::size_t position = 0;
    while (true) {
        const scan_result scanned = scan_number(line, position);
        if (scanned.status == scan_status::end_of_input) return count;
        if (scanned.status == scan_status::rejected) return std::nullopt;
        ++count;
    }
}

// A file in another layout (an extra column, "id type x y b") would otherwise be read silently as
// records made of numbers from different columns; its first data line tells.
void check_first_data_line(std::string_view text, configuration& result,
                           const file_labels& labels) {
    for_each_data_line(text, [&](std::string_view row, long line) {
        const std::optional<std::size_t> count = numbers_on_line(row);
        // Several whole records on one line are the documented format at work (a file of 30
        // records a line is read as it always was, without a word); any other count is not.
        if (count && *count % 3 != 0) {
            add_warning(result, labels,
                        "line " + std::to_string(line) + " holds " + std::to_string(*count) +
                            (*count == 1 ? " number" : " numbers") +
                            ", not 3: the numbers are read three at a time as x y b "
                            "across lines; give --columns X,Y,B to read each line's x, y and b "
                            "from those fields");
        }
        return false;
    });
}

// Whitespace-separated numbers taken three at a time, line breaks meaning nothing; comment
// lines are passed over.
void read_three_at_a_time(std::string_view text, configuration& result, const file_labels& labels) {
    check_first_data_line(text, result, labels);
    line_numbers lines(text);
    std::size_t position = 0;
    while (true) {
        double field[3];
        std::size_t record_start = 0;
        int taken = 0;
        while (taken < 3) {
            const scan_result scanned = scan_number(text, position);
            if (scanned.status == scan_status::number) {
                if (taken == 0) record_start = scanned.start;
                field[taken++] = scanned.value;
                continue;
            }
            if (scanned.status == scan_status::end_of_input) break;
            if (text[scanned.start] == comment_marker && first_on_its_line(text, scanned.start)) {
                position = end_of_line(text, scanned.start);
                continue;
            }
            add_reading_stopped(result, labels, lines.line_at(scanned.start), "not a number");
            break;
        }
        // At the end of the input one or two numbers of a last record are dropped silently.
        if (taken < 3) return;
        read_record(result, labels, field[0], field[1], field[2], lines.line_at(record_start));
    }
}

// One record a line, from the fields of the layout; other fields, comment lines and lines of
// blanks are passed over.
void read_by_columns(std::string_view text, column_layout layout, configuration& result,
                     const file_labels& labels) {
    const int last_needed = std::max({layout.x, layout.y, layout.b});
    for_each_data_line(text, [&](std::string_view row, long line) {
        double value[3];
        int fields = 0;
        std::size_t offset = 0;
        while (fields < last_needed) {
            const std::string_view field = next_field(row, offset);
            if (field.empty()) break;
            ++fields;
            const int slot = fields == layout.x   ? 0
                             : fields == layout.y ? 1
                             : fields == layout.b ? 2
                                                  : -1;
            if (slot < 0) continue;
            std::size_t position = 0;
            const scan_result scanned = scan_number(field, position);
            if (scanned.status != scan_status::number || position != field.size()) {
                add_reading_stopped(result, labels, line,
                                    "field " + std::to_string(fields) + " is not a number");
                return false;
            }
            value[slot] = scanned.value;
        }
        if (fields < last_needed) {
            add_reading_stopped(result, labels, line,
                                std::to_string(fields) + (fields == 1 ? " field" : " fields") +
                                    ", --columns needs " + std::to_string(last_needed));
            return false;
        }
        read_record(result, labels, value[0], value[1], value[2], line);
        return true;
    });
}

std::string range_text(char axis, coordinate_range range, double L) {
    return std::string(1, axis) + " from " + format_number(range.lowest) + " to " +
           format_number(range.highest) + ", L_" + axis + " = " + format_number(L);
}

// Separations beyond the reach of the single periodic wrap land in the edge cells; the maps of
// such a file are wrong without any other sign.
void check_box(configuration& result, box_lengths box, const file_labels& labels) {
    std::string axes;
    std::string ranges;
    const auto check = [&](char axis, std::optional<coordinate_range> range, double L) {
        if (!range || !beyond_single_wrap(*range, L)) return;
        axes += axes.empty() ? "" : " and ";
        axes += axis;
        ranges += ranges.empty() ? "" : "; ";
        ranges += range_text(axis, *range, L);
    };
    check('x', range_of_x(result.plus, result.minus), box.L_x);
    check('y', range_of_y(result.plus, result.minus), box.L_y);
    if (axes.empty()) return;
    add_warning(result, labels,
                "positions along " + axes + " lie 1.5 box lengths or more apart (" + ranges +
                    "): some separations are clamped into the edge cells instead of wrapped to "
                    "the nearest image (--wrap reduces the positions into the box)");
}

}  // namespace

void apply_box_rule(configuration& lists, const read_options& options, std::string_view label,
                    std::string_view invocation_name) {
    if (options.wrap) {
        reduce_into_box(lists.plus, options.box);
        reduce_into_box(lists.minus, options.box);
    } else {
        check_box(lists, options.box, file_labels{label, invocation_name, options.copy_limit});
    }
}

// Alike in type by their meaning: a file's text and the name it is reported by, as every reader
// takes them. NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
configuration read_configuration(std::string_view text, std::string_view file_name,
                                 std::string_view invocation_name, const read_options& options) {
    configuration result;
    const file_labels labels{file_name, invocation_name, options.copy_limit};
    if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    if (options.columns) {
        read_by_columns(text, *options.columns, result, labels);
    } else {
        read_three_at_a_time(text, result, labels);
    }
    apply_box_rule(result, options, file_name, invocation_name);
    return result;
}

}  // namespace dislocorr
