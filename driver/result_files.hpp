// The end of a run: the six result files and the summary on standard output.
#pragma once

#include <string>

#include "correlation/run_maps.hpp"
#include "driver/staged_files.hpp"

namespace dislocorr {

// The temporaries of the six result files, created before any counting (see staged_files).
staged_files stage_result_files();

// Writes pp00, mm00, pm00, pp_simmet00, mm_simmet00, pm_simmet00 in that order, in the indexed
// layout with the closing row and column, each put in place whole through outputs; with more
// than one thread the texts are formatted in parallel first. Takes the maps over and frees each
// once its text no longer needs it.
void write_result_files(run_maps maps, int threads, staged_files& outputs);

std::string summary_text(int valid_file_count, const run_integrals& integrals);
void print_summary(int valid_file_count, const run_integrals& integrals);

}  // namespace dislocorr
