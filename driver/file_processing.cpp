#include "driver/file_processing.hpp"

#include <optional>

#include "common/console.hpp"
#include "config/configuration.hpp"
#include "driver/statistics_lanes.hpp"

namespace dislocorr {

read_outcome read_loaded_file(std::optional<file_contents> contents, const std::string& name,
                              std::string_view invocation_name, const read_options& reading) {
    read_outcome read;
    if (!contents) return read;
    file_outcome& outcome = read.outcome;
    const file_text loaded = decompressed_text(std::move(*contents));
    contents.reset();
    const load_status& status = loaded.status;
    const std::string problem =
        status.problem.empty() ? "" : warning_line(invocation_name, name + ": " + status.problem);
    // Counting it as a snapshot without dislocations would dilute every map.
    if (status.unsupported) {
        outcome.diagnostics = problem;
        return read;
    }
    outcome.readable = true;
    configuration lists = read_configuration(loaded.text, name, invocation_name, reading);
    lists.diagnostics += problem;
    outcome.diagnostics = std::move(lists.diagnostics);
    outcome.n_plus = lists.plus.size();
    outcome.n_minus = lists.minus.size();
    outcome.dislocation_total = lists.dislocation_total;
    read.columns = sorted_configuration(lists.plus, lists.minus);
    return read;
}

file_outcome process_configuration_file(const std::string& name, std::string_view invocation_name,
                                        const mesh_geometry& geometry,
                                        const read_options& reading) {
    return process_configuration_contents(load_file(name.c_str()), name, invocation_name, geometry,
                                          reading);
}

file_outcome process_configuration_contents(const std::optional<file_contents>& contents,
                                            const std::string& name,
                                            std::string_view invocation_name,
                                            const mesh_geometry& geometry,
                                            const read_options& reading) {
    read_outcome read = read_loaded_file(contents, name, invocation_name, reading);
    if (read.outcome.readable) {
        read.outcome.estimates = estimate_configuration_columns(read.columns, geometry);
    }
    return std::move(read.outcome);
}

bool print_file_report(const file_outcome& outcome, const std::string& name, std::size_t index,
                       std::size_t count, std::string_view invocation_name) {
    write_out("Processing file (" + std::to_string(index) + " of " + std::to_string(count) +
              ")...");
    flush_out();
    if (!outcome.readable) {
        if (outcome.diagnostics.empty()) {
            warn_unable_to_open(invocation_name, name);
        } else {
            write_err(outcome.diagnostics);
        }
        return false;
    }
    if (!outcome.diagnostics.empty()) write_err(outcome.diagnostics);
    write_out(" , Plus dl: " + std::to_string(outcome.n_plus) +
              " minus dl: " + std::to_string(outcome.n_minus) + "\n");
    flush_out();
    write_out("Osszes: " + std::to_string(outcome.dislocation_total) + "\n");
    flush_out();
    write_out(" done\n");
    flush_out();
    return true;
}

bool report_file_outcome(file_outcome& outcome, const std::string& name, std::size_t index,
                         std::size_t count, std::string_view invocation_name, file_totals& totals) {
    // The maps are written only at the end of the run, so adding after the " done" line gives
    // the same bytes as adding before it.
    if (!print_file_report(outcome, name, index, count, invocation_name)) return false;
    add_configuration_estimates(outcome.estimates, totals.sums);
    if (totals.statistics != nullptr) totals.statistics->add_file(std::move(outcome.estimates));
    return true;
}

}  // namespace dislocorr
