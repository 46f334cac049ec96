// The files of a campaign's per-file outputs: the series (--series FILE), the summed pair counts
// (--counts: pp_counts00, mm_counts00, pm_counts00) and the like-sign maps normalised by the
// n (n - 1) pairs that exist (--like-pairs: pp_like00, mm_like00, pp_like_simmet00,
// mm_like_simmet00), with the summary lines of their integrals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/mesh_geometry.hpp"
#include "mesh/run_maps.hpp"
#include "output/staged_files.hpp"
#include "snapshot/file_ledger.hpp"

namespace dislocorr {

// A header of two comment lines (the near radius; the column names), then one tab-separated line
// per file: its name in double quotes (a quote in it doubled, a control character written as ?),
// 1 or 0 for valid, its numbers of plus and minus entries, and per kind pp, pm, mm its integral
// and near-field mean; nan where a value does not exist.
std::string series_text(const std::vector<series_row>& rows, double near_radius,
                        std::size_t near_cells);

// One kind's counts in the layout of the result files (indexed blocks with the closing row and
// column of zeros), after one comment line with the totals that normalise them.
std::string counts_text(const pair_count_totals& totals, pair_kind kind, int N_x, int N_y);

// The names of the files asked for, in the order stage_campaign_files stages them: the series,
// the three count files, the four like-sign maps.
std::vector<std::string> campaign_file_names(const std::optional<std::string>& series, bool counts,
                                             bool like_pairs);

// Stages the files asked for into outputs from file first on, in the order of their names.
void stage_campaign_files(const std::vector<series_row>& series,
                          const std::optional<pair_count_totals>& counts,
                          const std::optional<run_maps>& like, const mesh_geometry& geometry,
                          double near_radius, bool with_series, staged_files& outputs,
                          std::size_t first);

// The lines after the summary for --like-pairs.
std::string like_integrals_text(const run_integrals& integrals);

}  // namespace dislocorr
