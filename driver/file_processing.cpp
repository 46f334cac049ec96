/*
 * Takes one configuration from its loaded contents to its console report and its share of the
 * run's sums. The contents are decompressed, parsed and turned into sorted columns, whose pairs
 * are then counted into estimates; reporting prints the text and adds those estimates. Until then
 * warnings travel as text inside the outcome, so that they come out in their file's turn. An
 * outcome that is not readable passes through the counting unchanged and is turned away by the
 * report.
 */
#include "driver/file_processing.hpp"

#include <optional>

#include "common/console.hpp"
#include "config/configuration.hpp"
#include "correlation/run_statistics.hpp"
#include "driver/file_ledger.hpp"
#include "driver/statistics_lanes.hpp"

namespace dislocorr {

read_outcome read_loaded_file(std::optional<file_contents> contents, const std::string& name,
                              std::string_view invocation_name, const read_options& reading) {
    read_outcome read;
    // The outcome goes back without diagnostics, which print_file_report takes as the sign to
    // print the unable-to-open warning.
    if (!contents) return read;
    file_outcome& outcome = read.outcome;
    const file_text loaded = decompressed_text(std::move(*contents));
    // Moving the value out leaves the optional engaged; the reset destroys what remains of it
    // before the parse starts.
    contents.reset();
    const load_status& status = loaded.status;
    const std::string problem =
        status.problem.empty() ? "" : warning_line(invocation_name, name + ": " + status.problem);
    // Counting it as a snapshot without dislocations would dilute every map.
    if (status.unsupported) {
        // The outcome is not marked readable, so the report prints this text in place of the
        // unable-to-open warning and the file adds nothing to the sums.
        outcome.diagnostics = problem;
        return read;
    }
    configuration lists = read_configuration(loaded.text, name, invocation_name, reading);
    // Any other problem leaves the file valid, and its warning follows those of the parser.
    lists.diagnostics += problem;
    return read_outcome_of(std::move(lists));
}

read_outcome read_outcome_of(configuration lists) {
    read_outcome read;
    file_outcome& outcome = read.outcome;
    outcome.readable = true;
    outcome.diagnostics = std::move(lists.diagnostics);
    outcome.n_plus = lists.plus.size();
    outcome.n_minus = lists.minus.size();
    outcome.dislocation_total = lists.dislocation_total;
    read.columns = sorted_configuration(lists.plus, lists.minus);
    return read;
}

file_outcome count_read_configuration(read_outcome read, const mesh_geometry& geometry) {
    if (read.outcome.readable) {
        read.outcome.estimates = estimate_configuration_columns(read.columns, geometry);
    }
    // A member of a parameter is not moved implicitly on return; without the move the estimates
    // would be copied.
    return std::move(read.outcome);
}

file_outcome process_configuration_file(const std::string& name, std::string_view invocation_name,
                                        const mesh_geometry& geometry,
                                        const read_options& reading) {
    return process_configuration_contents(load_file(name.c_str()), name, invocation_name, geometry,
                                          reading);
}

// The contents are copied into read_loaded_file, so the caller's own stay intact.
file_outcome process_configuration_contents(const std::optional<file_contents>& contents,
                                            const std::string& name,
                                            std::string_view invocation_name,
                                            const mesh_geometry& geometry,
                                            const read_options& reading) {
    return count_read_configuration(read_loaded_file(contents, name, invocation_name, reading),
                                    geometry);
}

bool print_file_report(const file_outcome& outcome, const std::string& name, std::size_t index,
                       std::size_t count, std::string_view invocation_name, console_sink& console) {
    std::string text =
        "Processing file (" + std::to_string(index) + " of " + std::to_string(count) + ")...";
    if (!outcome.readable || !outcome.diagnostics.empty()) {
        // The warnings come after the line that names the file, on a merged stream too.
        console.write_out(text);
        console.flush_out();
        // Already written, so it must not be repeated when the counts are appended below.
        text.clear();
        if (!outcome.readable) {
            console.write_err(outcome.diagnostics.empty()
                                  ? unable_to_open_warning(invocation_name, name)
                                  : outcome.diagnostics);
            // The file's line ends at the dots, with neither counts nor " done".
            return false;
        }
        console.write_err(outcome.diagnostics);
    }
    text += " , Plus dl: " + std::to_string(outcome.n_plus) +
            " minus dl: " + std::to_string(outcome.n_minus) +
            "\nOsszes: " + std::to_string(outcome.dislocation_total) + "\n done\n";
    console.write_out(text);
    console.flush_out();
    return true;
}

bool report_file_outcome(file_outcome& outcome, const std::string& name, std::size_t index,
                         std::size_t count, std::string_view invocation_name, file_totals& totals,
                         console_sink& console) {
    // The maps are written only at the end of the run, so adding after the " done" line gives
    // the same bytes as adding before it.
    const bool valid = print_file_report(outcome, name, index, count, invocation_name, console);
    // Noted before the early return, so that the ledger also gets the files that are not valid.
    if (totals.ledger != nullptr) note_file(*totals.ledger, name, outcome, valid);
    if (!valid) return false;
    add_configuration_estimates(outcome.estimates, totals.sums);
    // index counts from 1 for the console, so the first file is noted as 0.
    if (totals.batches != nullptr) note_valid_file(*totals.batches, index - 1);
    // Comes last because it gives the estimates away; the sums above still need them.
    if (totals.statistics != nullptr) totals.statistics->add_file(std::move(outcome.estimates));
    return true;
}

}  // namespace dislocorr
