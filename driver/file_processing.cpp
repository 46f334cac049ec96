#include "driver/file_processing.hpp"

#include <optional>

#include "common/console.hpp"

namespace dislocorr {

std::optional<configuration> read_configuration_file(const std::string& name,
                                                     std::string_view invocation_name,
                                                     file_outcome& outcome) {
    const std::optional<file_contents> contents = load_file(name.c_str());
    if (!contents) return std::nullopt;
    outcome.readable = true;
    configuration lists = read_configuration(contents->bytes, name, invocation_name);
    if (contents->read_error) {
        lists.diagnostics += std::string(invocation_name) + " warning: " + name +
                             ": read error, the records before it are kept\n";
    }
    outcome.diagnostics = std::move(lists.diagnostics);
    outcome.n_plus = lists.plus[0].size();
    outcome.n_minus = lists.minus[0].size();
    outcome.dislocation_total = lists.dislocation_total;
    return lists;
}

file_outcome process_configuration_file(const std::string& name, std::string_view invocation_name,
                                        const mesh_geometry& geometry) {
    file_outcome outcome;
    const std::optional<configuration> lists =
        read_configuration_file(name, invocation_name, outcome);
    if (!lists) return outcome;
    outcome.histograms = count_configuration_pairs(lists->plus[0], lists->minus[0], geometry);
    return outcome;
}

bool report_file_outcome(const file_outcome& outcome, const std::string& name, std::size_t index,
                         std::size_t count, std::string_view invocation_name, double cell_count,
                         run_maps& maps) {
    write_out("Processing file (" + std::to_string(index) + " of " + std::to_string(count) +
              ")...");
    flush_out();
    if (!outcome.readable) {
        warn_unable_to_open(invocation_name, name);
        return false;
    }
    if (!outcome.diagnostics.empty()) write_err(outcome.diagnostics);
    write_out(" , Plus dl: " + std::to_string(outcome.n_plus) +
              " minus dl: " + std::to_string(outcome.n_minus) + "\n");
    flush_out();
    write_out("Osszes: " + std::to_string(outcome.dislocation_total) + "\n");
    flush_out();
    add_configuration_estimates(outcome.histograms, cell_count, maps.pp, maps.pm, maps.mm);
    write_out(" done\n");
    flush_out();
    return true;
}

}  // namespace dislocorr
