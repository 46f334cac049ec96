/*
 * Turns the statistics and averaged maps of a run into named profile tables and stages them as
 * text files. profile_files_of builds the tables, profile_text formats one, and
 * write_profile_files hands them over by position. The names are also listed separately, before
 * any table exists, so run_map_choices and statistics.maps must hold the maps in the same order
 * for each name to meet its own content.
 */
#include "output/profile_files.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>

#include "common/number_format.hpp"

namespace dislocorr {
namespace {

// One spelling of a missing value, whatever its sign bit, for numpy.loadtxt and gnuplot alike.
void append_value(std::string& text, double value) {
    if (std::isnan(value)) {
        text += "nan";
    } else {
        append_number(text, value);
    }
}

// The symmetrised pp map with the radial kind gives pp, _simmet, _, radial and 00, joined as
// pp_simmet_radial00.
std::string profile_file_name(map_choice map, profile_kind kind) {
    std::string name(kind_name(map.kind));
    if (map.symmetrised) name += "_simmet";
    name += '_';
    name += profile_name(kind);
    name += "00";
    return name;
}

}  // namespace

std::vector<std::string> profile_file_names() {
    std::vector<std::string> names;
    for (const map_choice map : run_map_choices) {
        for (const profile_kind kind : profile_kinds) names.push_back(profile_file_name(map, kind));
    }
    return names;
}

std::vector<profile_file> profile_files_of(const run_statistics& statistics, const run_maps& maps,
                                           work_pool* helpers, int threads) {
    std::vector<profile_file> files;
    std::vector<std::function<void()>> tables;
    files.reserve(statistics.maps.size() * profile_kinds.size());
    for (std::size_t m = 0; m < statistics.maps.size(); ++m) {
        const map_choice map = statistics.maps[m].map;
        const cell_map& averaged =
            map.symmetrised ? maps.symmetrised[map.kind] : maps.plain[map.kind];
        for (const profile_kind kind : profile_kinds) {
            files.push_back({profile_file_name(map, kind), kind, {}});
            // The task keeps the index of its entry, not a reference to it, so later push_backs
            // cannot leave it dangling. Each task writes only its own table, so they share no
            // written data.
            tables.emplace_back([&statistics, &averaged, &files, m, kind, k = files.size() - 1] {
                files[k].table = profile_table_of(statistics, m, kind, averaged);
            });
        }
    }
    // Started only once files has its final size. The tasks refer to locals of this function, so
    // they must have finished when this call returns.
    run_side_by_side(tables, helpers, threads);
    return files;
}

std::string profile_text(const profile_file& file) {
    std::string text = "# ";
    text += profile_centre_name(file.kind);
    text += "\tmean\tstderr\tcells\n";
    const profile_table& table = file.table;
    // The centres set the number of rows; the other three columns must be at least as long.
    for (std::size_t b = 0; b < table.centres.size(); ++b) {
        append_value(text, table.centres[b]);
        text += '\t';
        append_value(text, table.means[b]);
        text += '\t';
        append_value(text, table.standard_errors[b]);
        text += '\t';
        text += std::to_string(table.cell_counts[b]);
        text += '\n';
    }
    return text;
}

// Entry k goes to output first + k as a single piece, its text made only when the callback is
// called.
void write_profile_files(const std::vector<profile_file>& files, work_pool* helpers,
                         staged_files& outputs, std::size_t first) {
    // Each file costs its own opening, emptying and closing, which add up over the 24 files.
    const staged_files::content_in_pieces content{
        [](std::size_t) { return std::size_t{1}; },
        [&files](std::size_t k, std::size_t /*piece*/) {
            return std::vector<std::string>{profile_text(files[k])};
        },
        {}};
    outputs.stage_in_pieces(first, files.size(), content, helpers);
}

}  // namespace dislocorr
