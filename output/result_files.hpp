// The end of a run: the six result files and the summary on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/mesh_geometry.hpp"
#include "mesh/mesh_window.hpp"
#include "mesh/run_maps.hpp"
#include "output/staged_files.hpp"
#include "snapshot/file_processing.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {

// Every output file of a run as one staged set (see staged_files), in this order: the six result
// files, with error files the six error files, with profile files the 24 profile files.
struct run_outputs {
    staged_files files;
    bool error_files = false;
    bool profile_files = false;

    // After them the files of --series, --counts and --like-pairs (campaign_files).
    std::size_t campaign_files = 0;

    // A member beside the other first files, though it reads nothing of the set.
    // NOLINTNEXTLINE(readability-convert-member-functions-to-static)
    std::size_t first_error_file() const { return 6; }
    std::size_t first_profile_file() const { return error_files ? 12 : 6; }
    std::size_t first_campaign_file() const { return files.size() - campaign_files; }
};

// Creates the temporaries of the set, before any counting; throws output_file_error for the
// first file that cannot have one.
run_outputs stage_run_outputs(bool with_error_files, bool with_profile_files,
                              std::vector<std::string> campaign_files = {});

// Stages pp00, mm00, pm00, pp_simmet00, mm_simmet00, pm_simmet00 in that order, in the indexed
// layout with the closing row and column. Each file's text is made in pieces of column blocks,
// each written as soon as those before it are: with helpers, on this thread and the pool's
// side by side; without, on this thread alone, one piece after the other. Takes the maps over
// and frees each once its file has ended. With errors, the standard errors of the maps follow
// as pp_err00, mm_err00, pm_err00, pp_simmet_err00, mm_simmet_err00, pm_simmet_err00, in that
// order and layout; with helpers and a mesh for which errors_formatted_with_results, the twelve
// files are made side by side, else the error files after the others. Error files staged
// without errors (fewer than two valid files) are left out, so that the error files of an
// earlier run do not stay beside these maps. Nothing is put in place: run_files.files.publish()
// does that for the whole set. Throws output_file_error for the first file in their order that
// cannot be written.
void write_result_files(run_maps maps, std::optional<run_maps> errors, work_pool* helpers,
                        run_outputs& run_files);
// The same on `threads` threads: this one and a pool of the others for the writing alone.
void write_result_files(run_maps maps, std::optional<run_maps> errors, int threads,
                        run_outputs& run_files);

// The text that reports a file of the set that failed: "Error: unable to open pp00" for a result
// or error file, as the matrix writer words it, and "<invocation name> error: unable to write the
// profile file <name>" for a profile file.
// The set is that of stage_run_outputs(with_error_files, with_profile_files).
std::string output_failure_text(const output_file_error& failure, bool with_error_files,
                                bool with_profile_files, std::string_view invocation_name);

// The lines that open every result and error file of a windowed run: the map below is the
// kept block, its row r and column c mesh cell (first_ix + r, first_iy + c) of an N_x x N_y mesh
// over an L_x x L_y box, the lengths written so that they read back to the same doubles.
std::string window_header(const mesh_window& window, const mesh_geometry& geometry);

// write_result_files for a windowed run: the same files, in the same order and layout, each
// opened by header; formatted on this thread, since a window's maps are small beside the mesh.
void write_window_result_files(run_maps maps, std::optional<run_maps> errors,
                               const std::string& header, run_outputs& outputs);

// A piece of a result file's text holds about this many numbers, some 0.2 ms of formatting:
// enough to make its claim, its hand-over and its write call cheap beside it, few enough that a
// 256 x 256 map makes eight pieces and every core of a run takes some of the six files.
inline constexpr std::uint64_t result_text_piece_numbers = 8192;

// Whether the error files' texts are made together with the result files' (twelve maps and
// their pieces in memory at once) rather than after them: up to a million cells, where the
// texts are small.
bool errors_formatted_with_results(std::uint64_t cells);

// The summary: the number of valid files, then, in a run that left files out (and only then, so
// that the summary of every other run keeps its bytes), how many and why, then the integrals.
std::string summary_text(int valid_file_count, const left_out_files& left_out,
                         const run_integrals& integrals);
void print_summary(int valid_file_count, const left_out_files& left_out,
                   const run_integrals& integrals);

// The lines that follow the summary in a run with --errors: the standard error of each integral.
std::string integral_errors_text(const run_integrals& errors);

}  // namespace dislocorr
