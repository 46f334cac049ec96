/*
 * Takes one configuration from loaded bytes to sorted columns, then to pair estimates, and finally
 * to console text and additions to the run's sums. The reading and counting functions pass their
 * result along by value and take no file_totals; the report functions are the ones that change the
 * totals. An input that cannot be used follows the same path with readable false and a reason, so
 * the report decides what to print and which count to raise. Reports depend on being called in
 * file order, since they print and add at once.
 */
#include "snapshot/file_processing.hpp"

#include <algorithm>
#include <optional>

#include "common/console.hpp"
#include "common/failure_seam.hpp"
#include "config/configuration.hpp"
#include "snapshot/file_ledger.hpp"
#include "statistics/run_statistics.hpp"
#include "statistics/statistics_lanes.hpp"

namespace dislocorr {

namespace {

// Empty, or line breaks and blanks only, after a byte-order mark.
bool holds_only_white_space(std::string_view text) {
    if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    // all_of is true for an empty range, so an empty file and one that holds only the mark both
    // count as white space.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

}  // namespace

read_outcome read_loaded_file(std::optional<file_contents> contents, const std::string& name,
                              std::string_view invocation_name, const read_options& reading) {
    read_outcome read;
    // The defaults of file_outcome already say unreadable and unable_to_open. The diagnostics stay
    // empty, which print_file_report takes as the sign to print the open-failure warning itself.
    if (!contents) return read;
    file_outcome& outcome = read.outcome;
    const file_text loaded = decompressed_text(std::move(*contents));
    contents.reset();
    const load_status& status = loaded.status;
    // A problem does not always end the reading: unless the format is unsupported, the text that
    // was recovered is still read below.
    const std::string problem =
        status.problem.empty() ? "" : warning_line(invocation_name, name + ": " + status.problem);
    // Counting it as a snapshot without dislocations would dilute every map.
    if (status.unsupported) {
        outcome.diagnostics = problem;
        outcome.why_left_out = left_out_reason::unreadable_format;
        return read;
    }
    configuration lists = read_configuration(loaded.text, name, invocation_name, reading);
    // Appended after the reading's own warnings, so the message about the damaged data comes last.
    lists.diagnostics += problem;
    // Damaged compressed data stops the reading as text that is not a number does.
    if (status.cut_short) lists.stopped_early = true;
    return read_outcome_of(
        std::move(lists), name, invocation_name,
        holds_only_white_space(loaded.text) ? "the file is empty" : "no line holds a whole record");
}

// Alike in type by their meaning: the program's name and the reason a file holds no record.
read_outcome read_outcome_of(configuration lists, std::string_view label,
                             // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
                             std::string_view invocation_name, std::string_view why_no_record) {
    read_outcome read;
    file_outcome& outcome = read.outcome;
    // The test is on the records read, not on the lengths of the lists, which may both be zero for
    // a configuration that counts.
    if (lists.records_read == 0) {
        // Nothing of it is a snapshot: counted as one without dislocations, it would dilute
        // every map. A snapshot whose records were all dropped (at the origin, say) still counts.
        const std::string why = lists.stopped_early ? "the reading stopped before the first one"
                                                    : std::string(why_no_record);
        outcome.why_left_out = left_out_reason::no_record;
        outcome.diagnostics = std::move(lists.diagnostics);
        outcome.diagnostics +=
            warning_line(invocation_name, std::string(label) + ": no record could be read (" + why +
                                              "); left out of the mean");
        return read;
    }
    outcome.readable = true;
    outcome.why_left_out = left_out_reason::none;
    outcome.diagnostics = std::move(lists.diagnostics);
    // The sizes are taken before the lists are handed to the sorting, so they do not depend on
    // what it does with them.
    outcome.n_plus = lists.plus.size();
    outcome.n_minus = lists.minus.size();
    outcome.dislocation_total = lists.dislocation_total;
    read.columns = sorted_configuration(lists.plus, lists.minus);
    return read;
}

file_outcome count_read_configuration(read_outcome read, const mesh_geometry& geometry) {
    // An unreadable configuration has no columns to count and keeps its default estimates, which
    // report_file_outcome never adds.
    if (read.outcome.readable) {
        read.outcome.estimates = estimate_configuration_columns(read.columns, geometry);
    }
    // A member of a parameter is not moved implicitly on return; without std::move the estimates
    // would be copied.
    return std::move(read.outcome);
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
    // The by-value parameter receives a copy of the const contents, so the caller's own stay as
    // they were.
    return count_read_configuration(read_loaded_file(contents, name, invocation_name, reading),
                                    geometry);
}

namespace {

void count_left_out(left_out_reason why, left_out_files& left_out) {
    switch (why) {
        case left_out_reason::unable_to_open:
            ++left_out.unable_to_open;
            break;
        case left_out_reason::unreadable_format:
            ++left_out.unreadable_format;
            break;
        case left_out_reason::no_record:
            ++left_out.no_record;
            break;
        // Raises no counter, so total() grows only for a configuration with a reason.
        case left_out_reason::none:
            break;
    }
}

[[noreturn]] void end_strict_run(const std::string& name) {
    throw run_error(run_error::cause::input_warning,
                    "--strict: the warning about " + name + " ends the run");
}

}  // namespace

std::string left_out_line(const left_out_files& left_out) {
    if (left_out.total() == 0) return "";
    std::string reasons;
    // A zero count returns before the separator is added, so commas stand only between reasons
    // that are named. Counts of 0, 2 and 1 give "2 compressed in a format this build cannot read,
    // 1 held no record".
    const auto add = [&reasons](int files, const char* why) {
        if (files == 0) return;
        reasons += reasons.empty() ? "" : ", ";
        reasons += std::to_string(files) + " " + why;
    };
    add(left_out.unable_to_open, "could not be opened");
    add(left_out.unreadable_format, "compressed in a format this build cannot read");
    add(left_out.no_record, "held no record");
    return "Files left out:\t\t" + std::to_string(left_out.total()) + " (" + reasons + ")\n";
}

bool print_file_report(const file_outcome& outcome, const std::string& name, std::size_t index,
                       std::size_t count, std::string_view invocation_name, file_totals& totals,
                       console_sink& console) {
    // Comes before any output or change to the totals, so if the callback throws, this file leaves
    // no partial line and no count behind.
    check_interrupt(totals);
    std::string text =
        "Processing file (" + std::to_string(index) + " of " + std::to_string(count) + ")...";
    if (!outcome.readable || !outcome.diagnostics.empty()) {
        // The warnings come after the line that names the file, on a merged stream too.
        console.write_out(text);
        // Standard output must be flushed before the warning goes to standard error, or buffering
        // could put the warning ahead of the file's name.
        console.flush_out();
        // The opening words are already out; clearing them keeps the final write from printing
        // them twice.
        text.clear();
        if (!outcome.readable) {
            console.write_err(outcome.diagnostics.empty()
                                  ? unable_to_open_warning(invocation_name, name)
                                  : outcome.diagnostics);
            // Counted before the strict check, so the totals include this file even when the
            // exception follows.
            count_left_out(outcome.why_left_out, totals.left_out);
            if (totals.strict) end_strict_run(name);
            return false;
        }
        console.write_err(outcome.diagnostics);
        // Thrown after the warning is written, but before the caller has recorded or added
        // anything of this file, although it was readable.
        if (totals.strict) end_strict_run(name);
    }
    // Starts with a blank and a comma because it continues the "Processing file" line, whether
    // that part is still in text or already printed.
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
    const bool valid =
        print_file_report(outcome, name, index, count, invocation_name, totals, console);
    // Must come before the estimates are moved away below, because note_file may build its digest
    // from them. It also runs for an invalid file, whose row the series still needs.
    if (totals.ledger != nullptr) note_file(*totals.ledger, name, outcome, valid);
    if (!valid) return false;
    addition_point();
    // The sums read the estimates, so this too has to precede the move into the statistics.
    add_configuration_estimates(outcome.estimates, totals.sums);
    // index counts from 1, as printed, while the batches take a position from 0: file 3 of 5 is
    // noted as 2. An index of 0 would wrap around to a huge value.
    if (totals.batches != nullptr) note_valid_file(*totals.batches, index - 1);
    // Moves the estimates out, so an outcome can be reported only once; its estimates must not be
    // used afterwards.
    if (totals.statistics != nullptr) totals.statistics->add_file(std::move(outcome.estimates));
    return true;
}

}  // namespace dislocorr
