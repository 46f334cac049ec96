// The end of a run: the six result files and the summary on standard output.
#pragma once

#include <string>

#include "common/types.hpp"
#include "correlation/correlation.hpp"

namespace dislocorr {

struct run_maps {
    correlation_map pp, pm, mm;
    correlation_map pp_simmet, pm_simmet, mm_simmet;
};

struct run_integrals {
    double_matrix pp{double_vector(1, 0.0)};
    double_matrix pm{double_vector(1, 0.0)};
    double_matrix mm{double_vector(1, 0.0)};
    double_vector pp_simmet = double_vector(1, 0.0);
    double_vector pm_simmet = double_vector(1, 0.0);
    double_vector mm_simmet = double_vector(1, 0.0);
};

// Writes pp00, mm00, pm00, pp_simmet00, mm_simmet00, pm_simmet00 in that order, in the indexed
// layout with the closing row and column; with more than one thread the texts are formatted
// in parallel first.
void write_result_files(run_maps& maps, int threads);

std::string summary_text(int valid_file_count, const run_integrals& integrals);
void print_summary(int valid_file_count, const run_integrals& integrals);

}  // namespace dislocorr
