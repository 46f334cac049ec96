#include "cli/run.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments.hpp"
#include "common/console.hpp"
#include "common/number_format.hpp"
#include "common/version.hpp"
#include "config/configuration.hpp"
#include "mesh/mesh_geometry.hpp"
#include "output/campaign_files.hpp"
#include "output/profile_files.hpp"
#include "output/result_files.hpp"
#include "output/results_lock.hpp"
#include "run/correlate.hpp"
#include "run/memory_estimate.hpp"
#include "statistics/run_statistics.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {
namespace {

[[noreturn]] void fail_with_usage(const command_line& line, const std::string& message) {
    write_err(line.invocation_name + " error: " + message + "\n");
    write_err(usage_text(line.invocation_name));
    exit_process(1);
}

// The configuration files in processing order: the operands after the geometry, then the
// names of every --files-from list.
std::vector<std::string> configuration_file_names(const command_line& line) {
    std::vector<std::string> names(line.operands.begin() + 4, line.operands.end());
    for (const file_list& list : line.options.files_from) {
        file_list_names listed = read_file_list(list);
        if (listed.problem) fatal(line.invocation_name, *listed.problem);
        names.insert(names.end(), std::make_move_iterator(listed.names.begin()),
                     std::make_move_iterator(listed.names.end()));
    }
    return names;
}

void print_count_lines(std::int64_t dislocation_count, const mesh_geometry& geometry) {
    const double density = static_cast<double>(dislocation_count) / (geometry.x.L * geometry.y.L);
    write_out("Nr. of dislocations:\t" + std::to_string(dislocation_count) + "\n" +
              "Dislocation density:\t" + format_number(density) + "\n");
}

statistics_request statistics_request_of(const run_options& options, const mesh_geometry& geometry,
                                         const std::optional<mesh_window>& window) {
    const profile_ring ring = window ? default_window_ring(*window) : default_ring(geometry);
    return {options.errors, options.profiles, options.ring.value_or(ring), options.blocks,
            options.groups};
}

// The window of --window, checked on the geometry before anything is read; nothing without the
// option or for a window that keeps the whole mesh, which is the whole-mesh run.
std::optional<mesh_window> window_of_run(const command_line& line, const mesh_geometry& geometry) {
    if (!line.options.window) return std::nullopt;
    const window_outcome outcome = window_on_mesh(*line.options.window, geometry);
    if (outcome.error) fatal(line.invocation_name, *outcome.error);
    if (covers_whole_mesh(*outcome.window, geometry)) return std::nullopt;
    return outcome.window;
}

[[noreturn]] void report_output_failure(const output_file_error& failure,
                                        const run_options& options,
                                        std::string_view invocation_name) {
    flush_out();
    write_err(output_failure_text(failure, options.errors, options.profiles, invocation_name));
    exit_process(1);
}

// Ends the run when another run writes its results here: their files would mix with these.
void refuse_a_second_run(const results_lock& lock, std::string_view invocation_name) {
    if (lock.outcome() != results_lock::state::held) return;
    const std::string holder =
        lock.holder() > 0 ? " (process " + std::to_string(lock.holder()) + ")" : "";
    fatal(invocation_name, "another run" + holder +
                               " writes its results into this directory; wait for it to end or "
                               "start this one in another directory");
}

// A run that cannot lock still runs, as it always did, and says what that risks.
void warn_when_unlocked(const results_lock& lock, std::string_view invocation_name) {
    if (lock.outcome() == results_lock::state::locked) return;
    warn(invocation_name, std::string("unable to lock the results of this directory (") +
                              std::strerror(lock.error()) +
                              "): a second run writing here at the same time could mix its "
                              "files with these");
}

run_outputs stage_outputs_or_exit(const run_options& options, std::string_view invocation_name) {
    try {
        return stage_run_outputs(
            options.errors, options.profiles,
            campaign_file_names(options.series, options.counts, options.like_pairs));
    } catch (const output_file_error& failure) {
        report_output_failure(failure, options, invocation_name);
    }
}

}  // namespace

int run(int argc, const char* const* argv) {
    const parse_outcome parsed = parse_command_line(argc, argv);
    const command_line& line = parsed.line;
    const std::string& invocation_name = line.invocation_name;
    if (parsed.error) fail_with_usage(line, *parsed.error);
    if (line.options.help) {
        write_out(help_text(invocation_name));
        return 0;
    }
    if (line.options.version) {
        write_out(std::string("dislocorr ") + version + "\n");
        return 0;
    }
    if (const std::optional<std::string> misplaced =
            misplaced_option(line, [](const std::string& name) {
                struct stat status {};
                return ::lstat(name.c_str(), &status) == 0;
            })) {
        fail_with_usage(line, *misplaced);
    }
    // The invocation name counts as one of the arguments, as in argc.
    if (line.operands.size() + 1 <= 4) {
        write_err(usage_text(invocation_name));
        exit_process(1);
    }

    const geometry_outcome converted =
        convert_geometry(line.operands[0], line.operands[1], line.operands[2], line.operands[3],
                         line.options.window.has_value());
    if (converted.error) fatal(invocation_name, *converted.error);
    const geometry_arguments& g = converted.values;
    const mesh_geometry geometry = make_mesh_geometry(g.L_x, g.L_y, g.N_x, g.N_y);
    const std::optional<mesh_window> window = window_of_run(line, geometry);
    // Before anything is read: a mesh that cannot fit would otherwise be killed by the kernel,
    // without a message, hours into the run. Under an address-space limit every thread costs
    // address space, so that fewer threads may fit where those asked for do not.
    fit_allocator_to_address_space();
    const std::optional<memory_limit> available = available_memory();
    const int asked_threads = worker_threads(line.options.threads);
    const int threads =
        window ? asked_threads
               : threads_within_memory(g.N_x, g.N_y, asked_threads, line.options.errors, available);
    if (const std::optional<std::string> shortfall =
            window ? window_memory_shortfall(window->x.count, window->y.count, g.N_x, g.N_y,
                                             threads, line.options.errors, available)
                   : memory_shortfall(g.N_x, g.N_y, threads, line.options.errors, available)) {
        fatal(invocation_name, *shortfall);
    }

    std::vector<std::string> files = configuration_file_names(line);
    // Before any file is counted, so that a second run in this directory, or a directory where
    // the results cannot be created or a directory in a result's place, ends the run now and
    // not after the counting.
    const results_lock lock(".");
    refuse_a_second_run(lock, invocation_name);
    run_outputs outputs = stage_outputs_or_exit(line.options, invocation_name);
    warn_when_unlocked(lock, invocation_name);
    const read_options reading{
        line.options.columns, line.options.wrap, {g.L_x, g.L_y}, line.options.copy_limit};
    configuration_source source = configuration_source::of_files(std::move(files), reading);
    if (source.size() != 0) {
        const std::optional<std::int64_t> count = source.count_first_file(invocation_name);
        if (!count && line.options.strict) {
            fatal(invocation_name,
                  "--strict: the warning about " + source.name(0) + " ends the run");
        }
        print_count_lines(count.value_or(0), geometry);
    }

    const run_options& options = line.options;
    const per_file_request per_file{options.series.has_value(), options.counts, options.like_pairs,
                                    options.near};
    // The count asked for travels on unless it was cut: with none, each MPI rank takes its own
    // hardware threads.
    const int request_threads = threads == asked_threads ? options.threads : threads;
    // Every core but this thread's ends the run and formats and writes its files once the
    // counting's threads have ended. The pool is made now, its threads asleep until then: made
    // after the counting, its threads took milliseconds to start while this one worked alone.
    std::optional<work_pool> writers;
    if (writing_threads(threads) > 1) writers.emplace(writing_threads(threads) - 1);
    work_pool* const helpers = writers ? &*writers : nullptr;
    run_request request{
        geometry,        request_threads, statistics_request_of(options, geometry, window),
        invocation_name, window,          per_file,
        options.strict};
    request.helpers = helpers;
    run_result result = correlate(source, request, process_console());
    // Every file of the set is complete before the first is put in place: all new or all old.
    std::vector<std::string> removed;
    try {
        if (window) {
            write_window_result_files(std::move(result.maps), std::move(result.errors),
                                      window_header(*window, geometry), outputs);
        } else {
            write_result_files(std::move(result.maps), std::move(result.errors), helpers, outputs);
        }
        if (outputs.profile_files) {
            write_profile_files(result.profiles, helpers, outputs.files,
                                outputs.first_profile_file());
        }
        stage_campaign_files(result.series, result.counts, result.like_maps, geometry,
                             options.near.value_or(default_near_radius(geometry)),
                             options.series.has_value(), outputs.files,
                             outputs.first_campaign_file());
        removed = outputs.files.publish(helpers);
    } catch (const output_file_error& failure) {
        report_output_failure(failure, line.options, invocation_name);
    }
    if (!removed.empty()) {
        std::string names;
        for (const std::string& name : removed) names += (names.empty() ? "" : ", ") + name;
        warn(invocation_name,
             "removed " + names + " of an earlier run, which do not belong to these maps");
    }
    print_summary(result.valid_file_count, result.left_out, result.integrals);
    if (result.integral_errors) write_out(integral_errors_text(*result.integral_errors));
    if (result.like_integrals) write_out(like_integrals_text(*result.like_integrals));
    return 0;
}

int run_and_report(int argc, const char* const* argv) {
    const char* invocation_name = argc > 0 ? argv[0] : "dislocorr";
    try {
        const int status = run(argc, argv);
        // The summary holds the integrals: losing it must not pass for a complete run.
        if (!out_complete()) fatal(invocation_name, "unable to write standard output");
        return status;
    } catch (const run_error& failure) {
        fatal(invocation_name, failure.what(), failure.status());
    } catch (const std::bad_alloc&) {
        fatal(invocation_name, "out of memory");
    } catch (const std::exception& failure) {
        fatal(invocation_name, failure.what());
    }
}

}  // namespace dislocorr
