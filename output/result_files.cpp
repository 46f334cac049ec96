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

// The maps of the files staged together, each in column ranges: piece j of a file is its
// columns from C j / P up to C (j + 1) / P of C, which joined in order are the map's text.
struct maps_in_pieces {
    std::vector<flat_matrix_view> views;
    std::vector<cell_map*> maps;  // freed once their files no longer need them

    std::size_t piece_count(std::size_t k) const {
        const flat_matrix_view& view = views[k];
        const int columns = written_matrix_column_count(view, result_mode);
        const std::uint64_t numbers = static_cast<std::uint64_t>(view.rows + 1) *
                                      static_cast<std::uint64_t>(std::max(columns, 0));
        return static_cast<std::size_t>(
            std::clamp<std::uint64_t>(numbers / result_text_piece_numbers, 1,
                                      static_cast<std::uint64_t>(std::max(columns, 1))));
    }

    // Alike in type by their meaning: a file and its piece.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
    std::string piece_of(std::size_t k, std::size_t piece) const {
        const flat_matrix_view& view = views[k];
        const auto columns =
            static_cast<std::uint64_t>(written_matrix_column_count(view, result_mode));
        const auto pieces = static_cast<std::uint64_t>(piece_count(k));
        const auto first = static_cast<int>(columns * piece / pieces);
        const auto end = static_cast<int>(columns * (piece + 1) / pieces);
        return format_flat_matrix_columns(view, result_mode, first, end);
    }
};

maps_in_pieces pieces_of_files(run_maps& maps, const result_file (&files)[file_count]) {
    maps_in_pieces pieces;
    for (const result_file& file : files) {
        cell_map& map = map_of(maps, file);
        pieces.views.push_back(view_of(map));
        pieces.maps.push_back(&map);
    }
    return pieces;
}

// The files' texts in pieces, on this thread and the helpers', each piece written as soon as
// those before it are; a map is freed once its file has ended.
void write_in_pieces(const maps_in_pieces& files, work_pool* helpers, staged_files& outputs,
                     std::size_t first_output) {
    const staged_files::content_in_pieces content{
        [&files](std::size_t k) { return files.piece_count(k); },
        [&files](std::size_t k, std::size_t piece) {
            return std::vector<std::string>{files.piece_of(k, piece)};
        },
        [&files](std::size_t k) { *files.maps[k] = cell_map{}; }};
    outputs.stage_in_pieces(first_output, files.views.size(), content, helpers);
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

void write_result_files(run_maps maps, std::optional<run_maps> errors, work_pool* helpers,
                        run_outputs& run_files) {
    leave_out_error_files_without_errors(errors, run_files);
    staged_files& outputs = run_files.files;
    // Either way the files are staged in their fixed order, and a failure names the first file
    // in that order that failed.
    const std::uint64_t cells = static_cast<std::uint64_t>(maps.plain[pair_kind::pp].cells.size());
    const bool together = errors && helpers != nullptr && errors_formatted_with_results(cells);
    maps_in_pieces files = pieces_of_files(maps, result_files);
    if (together) {
        const maps_in_pieces error_pieces = pieces_of_files(*errors, error_files);
        files.views.insert(files.views.end(), error_pieces.views.begin(), error_pieces.views.end());
        files.maps.insert(files.maps.end(), error_pieces.maps.begin(), error_pieces.maps.end());
    }
    write_in_pieces(files, helpers, outputs, 0);
    if (!errors || together) return;
    write_in_pieces(pieces_of_files(*errors, error_files), helpers, outputs, file_count);
}

void write_result_files(run_maps maps, std::optional<run_maps> errors, int threads,
                        run_outputs& run_files) {
    if (threads <= 1) {
        write_result_files(std::move(maps), std::move(errors), nullptr, run_files);
        return;
    }
    work_pool helpers(threads - 1);
    write_result_files(std::move(maps), std::move(errors), &helpers, run_files);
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
