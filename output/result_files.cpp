#include "output/result_files.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.hpp"
#include "common/failure_seam.hpp"
#include "common/number_format.hpp"
#include "matrixio/matrix_text.hpp"
#include "matrixio/matrixio.hpp"
#include "output/profile_files.hpp"
#include "workers/run_failure.hpp"
#include "workers/work_pool.hpp"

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

cell_map& map_of(run_maps& maps, const result_file& file) {
    return file.symmetrised ? maps.symmetrised[file.kind] : maps.plain[file.kind];
}

// The text of a map in `ranges` column ranges: the first formatted here, the others on threads
// of their own (or here, where a thread cannot be started); joined, they are the map's text.
// A range that fails (memory that runs out) fails the map once every range has ended.
std::vector<std::string> format_in_ranges(const flat_matrix_view& map, int ranges) {
    const int columns = written_matrix_column_count(map, result_mode);
    std::vector<std::string> parts(static_cast<std::size_t>(ranges));
    run_failure failures;
    const auto format_range = [&parts, &map, &failures, columns, ranges](int r) {
        // The others' text is of no use once one range has failed.
        if (failures.failed()) return;
        allocation_point();
        const int first = static_cast<int>(static_cast<long long>(columns) * r / ranges);
        const int end = static_cast<int>(static_cast<long long>(columns) * (r + 1) / ranges);
        parts[static_cast<std::size_t>(r)] =
            format_flat_matrix_columns(map, result_mode, first, end);
    };
    side_by_side_tasks formatters(static_cast<std::size_t>(ranges - 1), failures);
    for (int r = 1; r < ranges; ++r) formatters.start([&format_range, r] { format_range(r); });
    formatters.run_here([&format_range] { format_range(0); });
    formatters.join_and_rethrow();
    return parts;
}

// Formatting a large mesh dominates the end of a run, so with threads to spare each file is
// formatted, straight from its map, and written on a thread of its own, a large map in up to
// threads / (the number of files) column ranges side by side.
void write_side_by_side(const std::vector<flat_matrix_view>& maps, int threads,
                        staged_files& outputs, std::size_t first_output) {
    const int columns = written_matrix_column_count(maps[0], result_mode);
    const std::uint64_t cells =
        static_cast<std::uint64_t>(maps[0].rows) * static_cast<std::uint64_t>(maps[0].columns);
    // A range of fewer than 16 columns or 16,384 numbers formats faster than a thread starts.
    const int worth_a_thread = static_cast<int>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(columns / 16), cells >> 14));
    const int ranges =
        std::clamp(threads / static_cast<int>(maps.size()), 1, std::max(1, worth_a_thread));
    outputs.stage_side_by_side(
        first_output, maps.size(), maps.size(),
        [&maps, ranges](std::size_t k) { return format_in_ranges(maps[k], ranges); });
}

// One after the other, each formatted whole on this thread.
void write_one_by_one(run_maps& maps, const result_file (&files)[file_count], staged_files& outputs,
                      std::size_t first_output) {
    for (std::size_t k = 0; k < file_count; ++k) {
        allocation_point();
        cell_map& map = map_of(maps, files[k]);
        const flat_matrix_view view = view_of(map);
        const std::string text = format_flat_matrix_columns(
            view, result_mode, 0, written_matrix_column_count(view, result_mode));
        map = cell_map{};
        outputs.stage(first_output + k, std::span<const std::string>(&text, 1));
    }
}

void write_with_header(run_maps& maps, const result_file (&files)[file_count],
                       const std::string& header, staged_files& outputs, std::size_t first_output) {
    for (std::size_t k = 0; k < file_count; ++k) {
        cell_map& map = map_of(maps, files[k]);
        const flat_matrix_view view = view_of(map);
        const std::string parts[] = {
            header, format_flat_matrix_columns(view, result_mode, 0,
                                               written_matrix_column_count(view, result_mode))};
        map = cell_map{};
        outputs.stage(first_output + k, std::span<const std::string>(parts));
    }
}

// Error files staged for a run that has no standard errors have no new content; errors that
// were not staged are not written.
void leave_out_error_files_without_errors(std::optional<run_maps>& errors, run_outputs& outputs) {
    if (outputs.error_files && !errors) {
        for (std::size_t k = 0; k < file_count; ++k) {
            outputs.files.leave_out(outputs.first_error_file() + k);
        }
    }
    if (!outputs.error_files) errors.reset();
}

// The shortest text that reads back to the same double.
std::string exact_text(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return {text, result.ptr};
}

}  // namespace

std::string window_header(const mesh_window& window, const mesh_geometry& g) {
    return "# window first_ix " + std::to_string(window.x.first) + " first_iy " +
           std::to_string(window.y.first) + " N_x " + std::to_string(g.x.N) + " N_y " +
           std::to_string(g.y.N) + " L_x " + exact_text(g.x.L) + " L_y " + exact_text(g.y.L) +
           "\n# cell (r, c) below is mesh cell (first_ix + r, first_iy + c); mesh cell (ix, iy) "
           "lies at the separation (-L_x/2 + ix L_x/N_x, -L_y/2 + iy L_y/N_y)\n";
}

void write_window_result_files(run_maps maps, std::optional<run_maps> errors,
                               const std::string& header, run_outputs& outputs) {
    leave_out_error_files_without_errors(errors, outputs);
    write_with_header(maps, result_files, header, outputs.files, 0);
    if (errors) write_with_header(*errors, error_files, header, outputs.files, file_count);
}

bool errors_formatted_with_results(std::uint64_t cells) {
    return cells <= (std::uint64_t{1} << 20);
}

run_outputs stage_run_outputs(bool with_error_files, bool with_profile_files,
                              std::vector<std::string> campaign_files) {
    std::vector<std::string> names;
    for (const result_file& file : result_files) names.emplace_back(file.name);
    if (with_error_files) {
        for (const result_file& file : error_files) names.emplace_back(file.name);
    }
    if (with_profile_files) {
        for (std::string& name : profile_file_names()) names.push_back(std::move(name));
    }
    const std::size_t campaign_file_count = campaign_files.size();
    for (std::string& name : campaign_files) names.push_back(std::move(name));
    return run_outputs{staged_files(std::move(names)), with_error_files, with_profile_files,
                       campaign_file_count};
}

std::string output_failure_text(const output_file_error& failure, bool with_error_files,
                                bool with_profile_files, std::string_view invocation_name) {
    const std::size_t first_profile_file = with_error_files ? 2 * file_count : file_count;
    const std::size_t profile_count = with_profile_files ? profile_file_names().size() : 0;
    if (failure.index() >= first_profile_file + profile_count) {
        return std::string(invocation_name) + " error: unable to write " + failure.name() + "\n";
    }
    if (with_profile_files && failure.index() >= first_profile_file) {
        return std::string(invocation_name) + " error: unable to write the profile file " +
               failure.name() + "\n";
    }
    return std::string("Error: ") + failure.what() + "\n";
}

void write_result_files(run_maps maps, std::optional<run_maps> errors, int threads,
                        run_outputs& run_files) {
    leave_out_error_files_without_errors(errors, run_files);
    staged_files& outputs = run_files.files;
    // Either way the files are staged in their fixed order, and a failure names the first file
    // in that order that failed.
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
    write_side_by_side(views, threads, outputs, 0);
    if (!errors || together) return;
    // The texts of the results are gone, and so go their maps, before the error files.
    maps = run_maps{};
    views.clear();
    for (const result_file& file : error_files) views.push_back(view_of(map_of(*errors, file)));
    write_side_by_side(views, threads, outputs, file_count);
}

namespace {

// One line a map: a tab, the kind, the label's end and the value; the plain maps first.
// Alike in type by their meaning: the labels of the plain and the symmetrised lines.
void append_integral_lines(std::string& text, const run_integrals& values,
                           // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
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

std::string summary_text(int valid_file_count, const left_out_files& left_out,
                         const run_integrals& integrals) {
    // The labels are Hungarian and the symmetrised ones end in one 0: stored outputs and the
    // scripts that read them rely on these bytes.
    std::string text = "File-ok száma:\t\t" + std::to_string(valid_file_count) + "\n";
    text += left_out_line(left_out);
    text += "Integráltak:\n";
    append_integral_lines(text, integrals, "00 integrálja:\t", "_simmet0 integrálja:\t");
    return text;
}

void print_summary(int valid_file_count, const left_out_files& left_out,
                   const run_integrals& integrals) {
    write_out(summary_text(valid_file_count, left_out, integrals));
}

std::string integral_errors_text(const run_integrals& errors) {
    // Labels of their own, so that a search for a summary label still finds one line.
    std::string text = "Standard errors of the integrals:\n";
    append_integral_lines(text, errors, "00:\t", "_simmet00:\t");
    return text;
}

}  // namespace dislocorr
