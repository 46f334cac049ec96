#include "driver/result_files.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/console.hpp"
#include "common/number_format.hpp"
#include "driver/work_pool.hpp"
#include "matrixio/matrix_text.hpp"
#include "matrixio/matrixio.hpp"

namespace dislocorr {
namespace {

struct result_file {
    const char* name;
    pair_kind kind;
    bool symmetrised;
};

// The files in the order they are written: pp, mm, pm, although the summary lists pp, pm, mm.
// Stored runs and users' scripts rely on the names and the order.
constexpr result_file result_files[] = {
    {"pp00", pair_kind::pp, false},       {"mm00", pair_kind::mm, false},
    {"pm00", pair_kind::pm, false},       {"pp_simmet00", pair_kind::pp, true},
    {"mm_simmet00", pair_kind::mm, true}, {"pm_simmet00", pair_kind::pm, true},
};
constexpr std::size_t file_count = std::size(result_files);

// The standard errors of the maps, named and ordered after them.
constexpr result_file error_files[] = {
    {"pp_err00", pair_kind::pp, false},       {"mm_err00", pair_kind::mm, false},
    {"pm_err00", pair_kind::pm, false},       {"pp_simmet_err00", pair_kind::pp, true},
    {"mm_simmet_err00", pair_kind::mm, true}, {"pm_simmet_err00", pair_kind::pm, true},
};
static_assert(std::size(error_files) == file_count);

constexpr output_mode result_mode = output_mode::indexed_blocks_with_closing_zeros;

// The map of a file, as the writer reads it.
flat_matrix_view view_of(const cell_map& map) {
    return {map.cells.data(), map.N_x, map.N_y};
}

const cell_map& map_of(const run_maps& maps, const result_file& file) {
    return file.symmetrised ? maps.symmetrised[file.kind] : maps.plain[file.kind];
}

// Formatting a large mesh dominates the end of a run, so with threads to spare the texts are
// formatted at once, each in up to threads / (the number of texts) column ranges, straight from
// the maps; a range whose thread cannot be started is formatted here.
std::vector<std::vector<std::string>> format_in_parallel(const std::vector<flat_matrix_view>& maps,
                                                         int threads) {
    const int columns = written_matrix_column_count(maps[0], result_mode);
    // Ranges of fewer than 16 columns are not worth a thread of their own.
    const int ranges =
        std::clamp(threads / static_cast<int>(maps.size()), 1, std::max(1, columns / 16));
    std::vector<std::vector<std::string>> parts(maps.size());
    std::vector<std::thread> formatters;
    for (std::size_t k = 0; k < maps.size(); ++k) {
        parts[k].resize(static_cast<std::size_t>(ranges));
        for (int r = 0; r < ranges; ++r) {
            const int first = static_cast<int>(static_cast<long long>(columns) * r / ranges);
            const int end = static_cast<int>(static_cast<long long>(columns) * (r + 1) / ranges);
            std::optional<std::thread> formatter =
                start_thread_or_run_here([&parts, &maps, k, r, first, end] {
                    parts[k][static_cast<std::size_t>(r)] =
                        format_flat_matrix_columns(maps[k], result_mode, first, end);
                });
            if (formatter) formatters.push_back(std::move(*formatter));
        }
    }
    for (std::thread& formatter : formatters) formatter.join();
    return parts;
}

// One after the other, each formatted whole on this thread.
void write_one_by_one(run_maps& maps, const result_file (&files)[file_count], staged_files& outputs,
                      std::size_t first_output) {
    for (std::size_t k = 0; k < file_count; ++k) {
        cell_map& map =
            files[k].symmetrised ? maps.symmetrised[files[k].kind] : maps.plain[files[k].kind];
        const flat_matrix_view view = view_of(map);
        const std::string text = format_flat_matrix_columns(
            view, result_mode, 0, written_matrix_column_count(view, result_mode));
        map = cell_map{};
        outputs.replace(first_output + k, std::span<const std::string>(&text, 1));
    }
}

}  // namespace

bool errors_formatted_with_results(std::uint64_t cells) {
    return cells <= (std::uint64_t{1} << 20);
}

staged_files stage_result_files(bool with_error_files) {
    std::vector<std::string> names;
    for (const result_file& file : result_files) names.emplace_back(file.name);
    if (with_error_files) {
        for (const result_file& file : error_files) names.emplace_back(file.name);
    }
    return staged_files(std::move(names));
}

void write_result_files(run_maps maps, std::optional<run_maps> errors, int threads,
                        staged_files& outputs) {
    // Either way the files are put in place one after the other in their fixed order, so an
    // error stops at the same file and leaves the same files behind.
    if (threads <= 1) {
        write_one_by_one(maps, result_files, outputs, 0);
        if (errors) write_one_by_one(*errors, error_files, outputs, file_count);
        return;
    }
    const std::uint64_t cells = static_cast<std::uint64_t>(maps.plain[pair_kind::pp].cells.size());
    const bool together = errors && errors_formatted_with_results(cells);
    std::vector<flat_matrix_view> views;
    for (const result_file& file : result_files) views.push_back(view_of(map_of(maps, file)));
    if (together) {
        for (const result_file& file : error_files) views.push_back(view_of(map_of(*errors, file)));
    }
    std::vector<std::vector<std::string>> parts = format_in_parallel(views, threads);
    // The texts take the maps' place in memory.
    maps = run_maps{};
    if (together) errors.reset();
    outputs.replace_side_by_side(0, parts);
    if (!errors) return;
    parts.clear();
    views.clear();
    for (const result_file& file : error_files) views.push_back(view_of(map_of(*errors, file)));
    parts = format_in_parallel(views, threads);
    errors.reset();
    outputs.replace_side_by_side(file_count, parts);
}

namespace {

// One line a map: a tab, the kind, the label's end and the value; the plain maps first.
void append_integral_lines(std::string& text, const run_integrals& values,
                           std::string_view plain_end, std::string_view symmetrised_end) {
    const auto add_line = [&text](pair_kind kind, std::string_view label_end, double value) {
        text += '\t';
        text += kind_name(kind);
        text += label_end;
        text += format_number(value);
        text += '\n';
    };
    for (const pair_kind kind : pair_kinds) add_line(kind, plain_end, values.plain[kind]);
    for (const pair_kind kind : pair_kinds) {
        add_line(kind, symmetrised_end, values.symmetrised[kind]);
    }
}

}  // namespace

std::string summary_text(int valid_file_count, const run_integrals& integrals) {
    // The labels are Hungarian and the symmetrised ones end in one 0: stored outputs and the
    // scripts that read them rely on these bytes.
    std::string text = "File-ok száma:\t\t" + std::to_string(valid_file_count) + "\n";
    text += "Integráltak:\n";
    append_integral_lines(text, integrals, "00 integrálja:\t", "_simmet0 integrálja:\t");
    return text;
}

void print_summary(int valid_file_count, const run_integrals& integrals) {
    write_out(summary_text(valid_file_count, integrals));
}

std::string integral_errors_text(const run_integrals& errors) {
    // Labels of their own, so that a search for a summary label still finds one line.
    std::string text = "Standard errors of the integrals:\n";
    append_integral_lines(text, errors, "00:\t", "_simmet00:\t");
    return text;
}

}  // namespace dislocorr
