/*
 * Builds the texts of a campaign's extra output files and hands them to the staged outputs. Each
 * builder returns a complete text as one string from results already computed, and
 * stage_campaign_files gives the file texts consecutive indices from first on. The index is what
 * ties a text to its name, so the switches and the order used there must agree with those given to
 * campaign_file_names. The text of the like-sign integrals goes back to its caller and is not
 * staged.
 */
#include "output/campaign_files.hpp"

#include <cmath>
#include <cstdio>

#include "common/console.hpp"
#include "common/number_format.hpp"
#include "matrixio/matrix_text.hpp"

namespace dislocorr {
namespace {

// Spells a NaN as nan whatever its sign bit; other values, infinities included, go to
// append_number.
void append_value(std::string& text, double value) {
    if (std::isnan(value)) {
        text += "nan";
    } else {
        append_number(text, value);
    }
}

// Quoted so that a name with blanks stays one column for gnuplot and numpy.loadtxt (quotechar);
// a line break or tab inside it would split the line or the column.
void append_quoted_name(std::string& text, const std::string& name) {
    text += '"';
    for (const char c : name) {
        // The cast in the next test matters where char is signed: a byte of 0x80 or more would
        // otherwise compare below 0x20, and the letters of a UTF-8 name outside ASCII would turn
        // into question marks.
        if (c == '"') {
            text += "\"\"";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            text += '?';
        } else {
            text += c;
        }
    }
    text += '"';
}

}  // namespace

std::string series_text(const std::vector<series_row>& rows, double near_radius,
                        std::size_t near_cells) {
    std::string text = "# near: the mean over the " + std::to_string(near_cells) +
                       " cells within " + format_number(near_radius) + " of zero separation\n";
    text += "# file\tvalid\tn_plus\tn_minus";
    for (const pair_kind kind : pair_kinds) {
        text += '\t';
        text += kind_name(kind);
        text += "_integral\t";
        text += kind_name(kind);
        text += "_near";
    }
    text += '\n';
    for (const series_row& row : rows) {
        append_quoted_name(text, row.name);
        text += row.valid ? "\t1\t" : "\t0\t";
        text += std::to_string(row.n_plus) + '\t' + std::to_string(row.n_minus);
        // The same order of kinds as in the header loop, so that each pair of values stands under
        // its own two column names.
        for (const pair_kind kind : pair_kinds) {
            text += '\t';
            append_value(text, row.digest.integral[kind]);
            text += '\t';
            append_value(text, row.digest.near[kind]);
        }
        text += '\n';
    }
    return text;
}

std::string counts_text(const pair_count_totals& totals, pair_kind kind, int N_x, int N_y) {
    std::string text = "# ";
    text += kind_name(kind);
    text += " pair counts summed over " + std::to_string(totals.valid_files) +
            " valid files: " + std::to_string(totals.pairs[kind]) + " ordered pairs counted, " +
            std::to_string(totals.normalisers[kind]) + " the sum of n_a x n_b, " +
            std::to_string(totals.plus_entries) + " plus and " +
            std::to_string(totals.minus_entries) + " minus entries\n";
    const std::vector<std::uint64_t>& counts = totals.counts[kind];
    for (int iy = 0; iy <= N_y; ++iy) {
        if (iy > 0) text += '\n';
        for (int ix = 0; ix <= N_x; ++ix) {
            // Both loops run one step past the mesh, and this test keeps the closing row and
            // column from indexing counts. A 10 x 7 mesh gives 8 blocks of 11 lines: 70 cells and
            // 18 closing zeros.
            const bool closing = ix == N_x || iy == N_y;
            text += std::to_string(ix) + '\t' + std::to_string(iy) + '\t';
            text += closing ? "0" : std::to_string(counts[cell_index(ix, iy, N_y)]);
            text += '\n';
        }
    }
    return text;
}

std::vector<std::string> campaign_file_names(const std::optional<std::string>& series, bool counts,
                                             bool like_pairs) {
    std::vector<std::string> names;
    if (series) names.push_back(*series);
    // The order is pp, mm, pm, unlike pair_kinds; the staging loop has to repeat it.
    if (counts) names.insert(names.end(), {"pp_counts00", "mm_counts00", "pm_counts00"});
    if (like_pairs) {
        names.insert(names.end(),
                     {"pp_like00", "mm_like00", "pp_like_simmet00", "mm_like_simmet00"});
    }
    return names;
}

void stage_campaign_files(const std::vector<series_row>& series,
                          const std::optional<pair_count_totals>& counts,
                          const std::optional<run_maps>& like, const mesh_geometry& geometry,
                          double near_radius, bool with_series, staged_files& outputs,
                          std::size_t first) {
    std::size_t next = first;
    // Each call uses up one index, so a text staged out of turn would end up under another file's
    // name and shift those after it.
    const auto stage = [&](std::string text) {
        const std::string parts[] = {std::move(text)};
        outputs.stage(next++, parts);
    };
    if (with_series) {
        stage(series_text(series, near_radius, near_disc_cells(geometry, near_radius).size()));
    }
    if (counts) {
        for (const pair_kind kind : {pair_kind::pp, pair_kind::mm, pair_kind::pm}) {
            stage(counts_text(*counts, kind, geometry.x.N, geometry.y.N));
        }
    }
    if (like) {
        constexpr output_mode mode = output_mode::indexed_blocks_with_closing_zeros;
        // Plain maps first, then the symmetrised ones, each as pp and mm, to match the names; pm
        // pairs are not like-sign and have no file here.
        for (const bool symmetrised : {false, true}) {
            for (const pair_kind kind : {pair_kind::pp, pair_kind::mm}) {
                const cell_map& map = symmetrised ? like->symmetrised[kind] : like->plain[kind];
                // Points into the cells of the map held by like, which outlives the formatting.
                const flat_matrix_view view{map.cells.data(), map.N_x, map.N_y};
                stage(format_flat_matrix_columns(view, mode, 0,
                                                 written_matrix_column_count(view, mode)));
            }
        }
    }
}

std::string like_integrals_text(const run_integrals& integrals) {
    std::string text = "Integrals of the maps normalised by n (n - 1) like-sign pairs:\n";
    for (const pair_kind kind : {pair_kind::pp, pair_kind::mm}) {
        text += '\t';
        text += kind_name(kind);
        text += "_like00:\t" + format_number(integrals.plain[kind]) + "\n";
    }
    for (const pair_kind kind : {pair_kind::pp, pair_kind::mm}) {
        text += '\t';
        text += kind_name(kind);
        text += "_like_simmet00:\t" + format_number(integrals.symmetrised[kind]) + "\n";
    }
    return text;
}

}  // namespace dislocorr
