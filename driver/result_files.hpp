// The end of a run: the six result files and the summary on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "correlation/mesh_geometry.hpp"
#include "correlation/mesh_window.hpp"
#include "correlation/run_maps.hpp"
#include "driver/staged_files.hpp"

namespace dislocorr {

// The temporaries of the six result files, and with_error_files of the six error files after
// them, created before any counting (see staged_files).
staged_files stage_result_files(bool with_error_files);

// Writes pp00, mm00, pm00, pp_simmet00, mm_simmet00, pm_simmet00 in that order, in the indexed
// layout with the closing row and column, each put in place whole through outputs; with more
// than one thread each file is formatted and written on a thread of its own. Takes the maps over
// and frees them once their texts no longer need them. With errors (outputs staged with the error
// files), the standard errors of the maps follow as pp_err00, mm_err00, pm_err00, pp_simmet_err00,
// mm_simmet_err00, pm_simmet_err00, in that order and layout; with threads and a mesh for which
// errors_formatted_with_results, the twelve texts are formatted and written side by side, and put
// in place in that order.
void write_result_files(run_maps maps, std::optional<run_maps> errors, int threads,
                        staged_files& outputs);

// The lines that open every result and error file of a windowed run: the map below is the
// kept block, its row r and column c mesh cell (first_ix + r, first_iy + c) of an N_x x N_y mesh
// over an L_x x L_y box, the lengths written so that they read back to the same doubles.
std::string window_header(const mesh_window& window, const mesh_geometry& geometry);

// write_result_files for a windowed run: the same files, in the same order and layout, each
// opened by header; formatted on this thread, since a window's maps are small beside the mesh.
void write_window_result_files(run_maps maps, std::optional<run_maps> errors,
                               const std::string& header, staged_files& outputs);

// Whether the error files' texts are made together with the result files' (twelve texts in
// memory at once) rather than after them: up to a million cells, where the texts are small.
bool errors_formatted_with_results(std::uint64_t cells);

std::string summary_text(int valid_file_count, const run_integrals& integrals);
void print_summary(int valid_file_count, const run_integrals& integrals);

// The lines that follow the summary in a run with --errors: the standard error of each integral.
std::string integral_errors_text(const run_integrals& errors);

}  // namespace dislocorr
