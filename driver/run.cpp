/*
 * Carries a run from its arguments to the result files and the summary. The command line, geometry
 * and memory are checked and the output temporaries created before the files are processed.
 * Counting then takes one of three routes, over ranks, on this thread or on several threads, and
 * each route works on the same totals, built from the plain maps and the optional statistics
 * lanes. Afterwards the lanes are finished, the maps averaged and symmetrised, and the integrals
 * and profiles taken from them before the maps are moved away for writing.
 */
#include "driver/run.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/number_format.hpp"
#include "common/version.hpp"
#include "config/configuration.hpp"
#include "correlation/averaging.hpp"
#include "correlation/mesh_geometry.hpp"
#include "correlation/run_maps.hpp"
#include "correlation/run_statistics.hpp"
#include "correlation/symmetrise.hpp"
#include "driver/arguments.hpp"
#include "driver/configuration_source.hpp"
#include "driver/file_pipeline.hpp"
#include "driver/file_processing.hpp"
#include "driver/memory_estimate.hpp"
#include "driver/mpi_run.hpp"
#include "driver/profile_files.hpp"
#include "driver/result_files.hpp"
#include "driver/statistics_lanes.hpp"
#include "driver/work_pool.hpp"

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
    // Needs at least four operands, or begin() + 4 would pass the end; run turns shorter command
    // lines away before calling this. A name listed twice is kept twice.
    std::vector<std::string> names(line.operands.begin() + 4, line.operands.end());
    for (const std::string& list : line.options.files_from) {
        std::optional<std::vector<std::string>> listed = read_file_list(list);
        if (!listed) fatal(line.invocation_name, "unable to read the file list " + list);
        names.insert(names.end(), listed->begin(), listed->end());
    }
    return names;
}

void print_count_lines(std::int64_t dislocation_count, const mesh_geometry& geometry) {
    // Dislocations per unit area of the box: 200 of them in a 10 x 20 box give 1.
    const double density = static_cast<double>(dislocation_count) / (geometry.L_x * geometry.L_y);
    write_out("Nr. of dislocations:\t" + std::to_string(dislocation_count) + "\n" +
              "Dislocation density:\t" + format_number(density) + "\n");
}

// The plain loop: each file read, counted and reported in turn on this thread.
int process_files(configuration_source& source, const std::string& invocation_name,
                  const mesh_geometry& geometry, const read_options& reading, file_totals& totals) {
    const std::vector<std::string>& files = source.files();
    int valid_file_count = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        file_outcome outcome = process_configuration_contents(source.load(i), files[i],
                                                              invocation_name, geometry, reading);
        // Only files for which this returns true are counted, so the result can be smaller than
        // the list and is 0 for an empty one. Positions are passed from 1: the first of three
        // files is 1 of 3.
        if (report_file_outcome(outcome, files[i], i + 1, files.size(), invocation_name, totals)) {
            ++valid_file_count;
        }
    }
    return valid_file_count;
}

statistics_request statistics_request_of(const run_options& options,
                                         const mesh_geometry& geometry) {
    // A ring given in the options wins over the one derived from the geometry.
    return {options.errors, options.profiles, options.ring.value_or(default_ring(geometry))};
}

// The statistics are fed on the reporting thread in a run on one thread, else on a lane per map.
int statistics_lane_count(int threads) {
    // The smaller of the two numbers is taken, so two threads never get more than two lanes.
    return threads == 1 ? 0 : std::min(threads, static_cast<int>(run_map_choices.size()));
}

}  // namespace

int run(int argc, const char* const* argv) {
    const parse_outcome parsed = parse_command_line(argc, argv);
    const command_line& line = parsed.line;
    const std::string& invocation_name = line.invocation_name;
    // Tested before help and version, so a command line with an error fails even when it also asks
    // for one of them.
    if (parsed.error) fail_with_usage(line, *parsed.error);
    if (line.options.help) {
        write_out(help_text(invocation_name));
        return 0;
    }
    if (line.options.version) {
        write_out(std::string("dislocorr ") + version + "\n");
        return 0;
    }
    // The invocation name counts as one of the arguments, as in argc.
    if (line.operands.size() + 1 <= 4) {
        // Three operands and the name make 4 and end here. Four operands pass, which keeps
        // operands[0] to operands[3] below in range; the files may then come from --files-from
        // alone.
        write_err(usage_text(invocation_name));
        exit_process(1);
    }

    const geometry_outcome converted =
        convert_geometry(line.operands[0], line.operands[1], line.operands[2], line.operands[3]);
    if (converted.error) fatal(invocation_name, *converted.error);
    const geometry_arguments& g = converted.values;
    const mesh_geometry geometry = make_mesh_geometry(g.L_x, g.L_y, g.N_x, g.N_y);
    const int threads = worker_threads(line.options.threads);
    // Before anything is read: a mesh that cannot fit would otherwise be killed by the kernel,
    // without a message, hours into the run.
    if (const std::optional<std::string> shortfall =
            memory_shortfall(g.N_x, g.N_y, threads, line.options.errors, available_memory())) {
        fatal(invocation_name, *shortfall);
    }

    const std::vector<std::string> files = configuration_file_names(line);
    // Before any file is counted, so that a directory where the results cannot be created ends
    // the run now and not after the counting.
    staged_files outputs = stage_result_files(line.options.errors);
    configuration_source source(files);
    // An empty list has no first file to count, so the lines are left out.
    if (!files.empty()) print_count_lines(source.count_first_file(invocation_name), geometry);

    run_maps maps = make_run_maps(g.N_x, g.N_y);
    const read_options reading{
        line.options.columns, line.options.wrap, {g.L_x, g.L_y}, line.options.copy_limit};
    const statistics_request request = statistics_request_of(line.options, geometry);
    // Declared before lanes, and so destroyed after it, because the lanes are built on these
    // statistics. Both stay empty unless errors or profiles are requested, and totals then gets a
    // null pointer in place of the lanes.
    std::optional<run_statistics> statistics;
    std::optional<statistics_lanes> lanes;
    if (request.errors || request.profiles) {
        statistics = make_run_statistics(geometry, request);
        lanes.emplace(*statistics, statistics_lane_count(threads));
    }
    file_totals totals{maps.plain, lanes ? &*lanes : nullptr};
    // Ranks are asked about first, so even a job with one thread per rank takes that route. It is
    // handed the --threads value as given, where 0 means every available thread, while the other
    // routes use the resolved count.
    const int valid_file_count =
        share_files_with_ranks(geometry)
            ? process_files_over_ranks(source, invocation_name, geometry, reading, totals,
                                       line.options.threads)
        : threads == 1 ? process_files(source, invocation_name, geometry, reading, totals)
                       : process_files_in_parallel(source, invocation_name, geometry, reading,
                                                   totals, threads);
    // Has to come before the statistics are read for profiles, error maps and integral errors
    // below, since lanes may feed them on other threads.
    if (lanes) lanes->finish();
    // Keeps a count of 0 from reaching average_maps.
    if (valid_file_count == 0) fatal(invocation_name, "no valid datafiles");

    average_maps(maps.plain, valid_file_count);
    symmetrise_maps(maps);
    // Integrals and profiles are taken here because the maps are moved away by the writing below
    // and must not be read after it.
    const run_integrals integrals = integrals_of(maps);
    std::vector<profile_file> profiles;
    if (request.profiles) profiles = profile_files_of(*statistics, maps);
    write_result_files(std::move(maps), threads, outputs);
    // With a single valid file the error temporaries staged earlier are never renamed, and the
    // destructor of outputs removes them.
    const bool with_errors = request.errors && valid_file_count >= 2;
    if (request.errors && !with_errors) {
        warn(invocation_name,
             "--errors needs at least two valid files: no standard errors, no error files");
    }
    if (with_errors) write_error_files(error_maps(*statistics), threads, outputs);
    if (request.profiles) write_profile_files(profiles, invocation_name);
    print_summary(valid_file_count, integrals);
    if (with_errors) write_out(integral_errors_text(integral_errors(*statistics)));
    return 0;
}

}  // namespace dislocorr
