// The profile files of a run with --profiles: for each map M of pp, mm, pm, pp_simmet,
// mm_simmet, pm_simmet, the files M_radial00, M_angular00, M_cut_x00 and M_cut_y00 in that order.
// Each is tab-separated text, one header line "# <centre>\tmean\tstderr\tcells", then one line per
// bin; a value that does not exist (the standard error of fewer than two files, the mean of a bin
// without cells) is written nan.
#pragma once

#include <string>
#include <vector>

#include "mesh/run_maps.hpp"
#include "output/staged_files.hpp"
#include "statistics/run_statistics.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {

struct profile_file {
    std::string name;
    profile_kind kind;
    profile_table table;
};

// The names of the profile files in the order they are written, known before any counting.
std::vector<std::string> profile_file_names();

// Every profile of the run, from its averaged and symmetrised maps and the statistics over the
// files, in the order the files are written.
// The tables are made side by side as run_side_by_side runs tasks (helpers, threads).
std::vector<profile_file> profile_files_of(const run_statistics& statistics, const run_maps& maps,
                                           work_pool* helpers = nullptr, int threads = 1);

std::string profile_text(const profile_file& file);

// Stages the files as outputs first, first + 1, ... of the set (with helpers, side by side on
// this thread and the pool's); throws output_file_error for the first file in their order that
// cannot be written.
void write_profile_files(const std::vector<profile_file>& files, work_pool* helpers,
                         staged_files& outputs, std::size_t first);

}  // namespace dislocorr
