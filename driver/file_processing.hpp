// One configuration file's turn, split in two so that the expensive half can run anywhere
// (another thread, another process) while the console text and the map additions stay in file
// order: process_configuration_file reads and counts without touching the console or the maps;
// report_file_outcome prints the file's text and adds its estimates (print_file_report only
// prints, for a caller that adds them elsewhere, in file order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/console.hpp"
#include "config/configuration.hpp"
#include "correlation/cell_map.hpp"
#include "correlation/estimate.hpp"
#include "correlation/file_digest.hpp"
#include "correlation/mesh_geometry.hpp"
#include "correlation/pair_blocks.hpp"
#include "correlation/pair_kind.hpp"

namespace dislocorr {

class statistics_lanes;
struct run_statistics;
struct file_ledger;
struct file_batches;

// What the reports add every valid file to, in file order: the sums of the plain maps and, when
// the run gathers them, the statistics over the files.
struct file_totals {
    per_kind<cell_map>& sums;
    statistics_lanes* statistics = nullptr;
    // For the pipeline, which feeds the parts of the statistics on its workers itself (the
    // statistics above are then null).
    run_statistics* statistics_parts = nullptr;
    // What the run records of every file (series, counts, like-sign maps), when it records any.
    file_ledger* ledger = nullptr;
    // With --groups: where each valid file is noted before the statistics take it.
    file_batches* batches = nullptr;
};

struct file_outcome {
    bool readable = false;    // the file opened and could be read from its first byte
    std::string diagnostics;  // standard-error text of the reading, in order
    std::size_t n_plus = 0;
    std::size_t n_minus = 0;
    std::int64_t dislocation_total = 0;
    configuration_estimates estimates;
    // Made by the counting half when the run records digests and the estimates go elsewhere.
    std::optional<file_digest> digest;
};

// The reading half of a file's turn, from its loaded contents (nothing when it could not be
// opened): the outcome without histograms, and the lists as the sorted columns that counting
// reads. Compressed contents are decompressed here. A file compressed in a format this build
// cannot read is not readable; its diagnostics say why.
struct read_outcome {
    file_outcome outcome;
    configuration_columns columns;
};
read_outcome read_loaded_file(std::optional<file_contents> contents, const std::string& name,
                              std::string_view invocation_name, const read_options& reading);

// The reading half's outcome of a configuration that was read.
read_outcome read_outcome_of(configuration lists);

// The counting half: the estimates of a read configuration, counted on this thread.
file_outcome count_read_configuration(read_outcome read, const mesh_geometry& geometry);

// Reads and counts a file from its loaded contents (nothing when it could not be opened), or
// from the file itself.
file_outcome process_configuration_contents(const std::optional<file_contents>& contents,
                                            const std::string& name,
                                            std::string_view invocation_name,
                                            const mesh_geometry& geometry,
                                            const read_options& reading);
file_outcome process_configuration_file(const std::string& name, std::string_view invocation_name,
                                        const mesh_geometry& geometry, const read_options& reading);

// Prints "Processing file (index of count)..." and the rest of the file's console text to console.
// Returns whether the file counts as valid, that is whether its estimates belong in the totals.
bool print_file_report(const file_outcome& outcome, const std::string& name, std::size_t index,
                       std::size_t count, std::string_view invocation_name, console_sink& console);

// The same, and adds the estimates of a valid file to the totals (handing them over to the
// statistics) and records the file in the ledger.
bool report_file_outcome(file_outcome& outcome, const std::string& name, std::size_t index,
                         std::size_t count, std::string_view invocation_name, file_totals& totals,
                         console_sink& console);

}  // namespace dislocorr
