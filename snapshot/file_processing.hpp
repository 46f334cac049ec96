// One configuration file's turn, split in two so that the expensive half can run anywhere
// (another thread, another process) while the console text and the map additions stay in file
// order: process_configuration_file reads and counts without touching the console or the maps;
// report_file_outcome prints the file's text and adds its estimates (print_file_report only
// prints, for a caller that adds them elsewhere, in file order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/console.hpp"
#include "config/configuration.hpp"
#include "correlation/estimate.hpp"
#include "correlation/file_digest.hpp"
#include "counting/pair_blocks.hpp"
#include "mesh/cell_map.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/pair_kind.hpp"

namespace dislocorr {

class statistics_lanes;
struct run_statistics;
struct file_ledger;
struct file_batches;

// Why a configuration is left out of the mean.
enum class left_out_reason : std::uint8_t {
    none,
    unable_to_open,     // it cannot be opened, or read from its first byte
    unreadable_format,  // compressed in a format this build cannot decompress
    no_record,          // not one whole record could be read from it
};

// The configurations left out of the mean, by reason, for the summary.
struct left_out_files {
    int unable_to_open = 0;
    int unreadable_format = 0;
    int no_record = 0;
    int total() const { return unable_to_open + unreadable_format + no_record; }
};

// "Files left out:\t\t3 (1 could not be opened, 2 held no record)\n", the reasons that left
// none out omitted; empty when no file was left out.
std::string left_out_line(const left_out_files& left_out);

// What the reports add every file to, in file order: the sums of the plain maps and, when the run
// gathers them, the statistics over the files for a valid file, the count of the files left out
// for the others.
struct file_totals {
    per_kind<cell_map>& sums;
    statistics_lanes* statistics = nullptr;
    // For the pipeline and the MPI dealer, which feed the parts of the statistics on their
    // workers themselves (the statistics above are then null).
    run_statistics* statistics_parts = nullptr;
    // What the run records of every file (series, counts, like-sign maps), when it records any.
    file_ledger* ledger = nullptr;
    // With --groups: where each valid file is noted before the statistics take it.
    file_batches* batches = nullptr;
    left_out_files left_out{};
    // A report with a warning about its file ends the run (--strict), before any result is
    // written.
    bool strict = false;
    // The run's look at an interruption from outside (see run_request::check_interrupt), or
    // null: called on the reporting thread before each report, while it waits for a file, and
    // between the blocks of pairs that it counts itself.
    const std::function<void()>* check_interrupt = nullptr;
};

// An interruptible run counts no more pairs than this in one piece, on any thread, so that an
// interruption waits for at most one such piece on each thread: a few tens of milliseconds.
inline constexpr std::uint64_t interruptible_block_pairs = std::uint64_t{1} << 25;

// Looks for an interruption of the run, when it can be interrupted.
inline void check_interrupt(const file_totals& totals) {
    if (totals.check_interrupt != nullptr) (*totals.check_interrupt)();
}

struct file_outcome {
    bool readable = false;  // the file counts: it opened and at least one record was read
    left_out_reason why_left_out = left_out_reason::unable_to_open;  // none when readable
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

// The reading half's outcome of a configuration that was read; label names it in the warning of
// a configuration without a record, which says why_no_record unless the reading stopped early.
read_outcome read_outcome_of(configuration lists, std::string_view label,
                             std::string_view invocation_name, std::string_view why_no_record);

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

// Prints "Processing file (index of count)..." and the rest of the file's console text to console,
// and counts a file left out in the totals. Returns whether the file counts as valid, that is
// whether its estimates belong in the totals. With totals.strict, a file with a warning ends the
// run after it: run_error, cause input_warning.
bool print_file_report(const file_outcome& outcome, const std::string& name, std::size_t index,
                       std::size_t count, std::string_view invocation_name, file_totals& totals,
                       console_sink& console);

// The same, and adds the estimates of a valid file to the totals (handing them over to the
// statistics) and records the file in the ledger.
bool report_file_outcome(file_outcome& outcome, const std::string& name, std::size_t index,
                         std::size_t count, std::string_view invocation_name, file_totals& totals,
                         console_sink& console);

}  // namespace dislocorr
