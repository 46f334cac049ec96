#include "driver/correlate.hpp"

#include <algorithm>
#include <cstdint>

#include "correlation/averaging.hpp"
#include "correlation/estimate.hpp"
#include "correlation/pair_blocks.hpp"
#include "correlation/symmetrise.hpp"
#include "driver/file_pipeline.hpp"
#include "driver/file_processing.hpp"
#include "driver/mpi_run.hpp"
#include "driver/statistics_lanes.hpp"
#include "driver/window_run.hpp"
#include "driver/work_pool.hpp"

namespace dislocorr {
namespace {

// The plain loop: each configuration read, counted and reported in turn on this thread.
int process_files(configuration_source& inputs, std::string_view invocation_name,
                  const mesh_geometry& geometry, file_totals& totals, console_sink& console) {
    // Counting this many pairs takes milliseconds: the progress so far is shown before it.
    constexpr std::uint64_t long_count_pairs = std::uint64_t{1} << 22;
    int valid_file_count = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // A pipe or a device may keep the run waiting for its writer.
        if (!inputs.in_memory() && !inputs.loads_anywhere(i)) console.show_out();
        read_outcome read = inputs.read(i, inputs.load(i), invocation_name);
        if (read.outcome.readable && configuration_pair_count(read.columns) >= long_count_pairs) {
            console.show_out();
        }
        file_outcome outcome;
        if (read.outcome.readable && totals.statistics == nullptr) {
            // Nothing else needs the estimates: they go straight into the sums.
            add_configuration_columns_estimates(read.columns, geometry, totals.sums);
            outcome = std::move(read.outcome);
        } else {
            outcome = count_read_configuration(std::move(read), geometry);
        }
        if (report_file_outcome(outcome, inputs.name(i), i + 1, inputs.size(), invocation_name,
                                totals, console)) {
            ++valid_file_count;
        }
    }
    return valid_file_count;
}

// Outside the pipeline, which feeds them on its workers, the statistics are fed on the reporting
// thread in a run on one thread, else on a lane per map.
int statistics_lane_count(int threads) {
    return threads == 1 ? 0 : std::min(threads, static_cast<int>(run_map_choices.size()));
}

// The profiles and the standard errors, once the maps are averaged and symmetrised.
void finish_statistics(const statistics_request& asked, std::optional<run_statistics>& statistics,
                       run_result& result, const std::string& invocation_name,
                       console_sink& console) {
    if (asked.profiles) result.profiles = profile_files_of(*statistics, result.maps);
    if (asked.errors && result.valid_file_count < 2) {
        console.write_err(warning_line(
            invocation_name,
            "--errors needs at least two valid files: no standard errors, no error files"));
    } else if (asked.errors) {
        result.errors = error_maps(*statistics);
        result.integral_errors = integral_errors(*statistics);
    }
}

// Whether the run keeps only a window's cells.
bool windowed(const run_request& request) {
    return request.window && !covers_whole_mesh(*request.window, request.geometry);
}

run_result correlate_in_window(configuration_source& inputs, const run_request& request,
                               console_sink& console) {
    const mesh_geometry& geometry = request.geometry;
    const mesh_window& window = *request.window;
    const statistics_request& asked = request.statistics;
    run_result result;
    result.maps = make_run_maps(window.x.count, window.y.count);
    const int threads = worker_threads(request.threads);
    // The ranks of an MPI job are not dealt a windowed run's files: rank 0 counts them all.
    if (!inputs.in_memory()) run_without_other_ranks();
    std::optional<run_statistics> statistics;
    std::optional<statistics_lanes> lanes;
    file_totals totals{result.maps.plain};
    if (asked.errors || asked.profiles) {
        statistics = make_window_statistics(geometry, window, asked);
        lanes.emplace(*statistics, statistics_lane_count(threads));
        totals.statistics = &*lanes;
    }
    result.valid_file_count = process_files_in_window(inputs, request.invocation_name, geometry,
                                                      window, totals, threads, console);
    if (lanes) lanes->finish();
    if (result.valid_file_count == 0) {
        throw run_error(run_error::cause::no_valid_files, "no valid datafiles");
    }
    average_maps(result.maps.plain, result.valid_file_count);
    symmetrise_window_maps(result.maps, window, geometry);
    result.integrals = integrals_of(result.maps);
    finish_statistics(asked, statistics, result, request.invocation_name, console);
    return result;
}

}  // namespace

run_result correlate(configuration_source& inputs, const run_request& request,
                     console_sink& console) {
    if (windowed(request)) return correlate_in_window(inputs, request, console);
    const mesh_geometry& geometry = request.geometry;
    const std::string& invocation_name = request.invocation_name;
    const statistics_request& asked = request.statistics;
    run_result result;
    result.maps = make_run_maps(geometry.N_x, geometry.N_y);
    const int threads = worker_threads(request.threads);
    const bool over_ranks = !inputs.in_memory() && share_files_with_ranks(geometry);
    const bool in_pipeline = !over_ranks && threads != 1;
    std::optional<run_statistics> statistics;
    std::optional<statistics_lanes> lanes;
    file_totals totals{result.maps.plain};
    if (asked.errors || asked.profiles) {
        statistics = make_run_statistics(geometry, asked, threads != 1);
        if (in_pipeline) {
            totals.statistics_parts = &*statistics;
        } else {
            lanes.emplace(*statistics, statistics_lane_count(threads));
            totals.statistics = &*lanes;
        }
    }
    result.valid_file_count =
        over_ranks ? process_files_over_ranks(inputs, invocation_name, geometry, totals,
                                              request.threads, console)
        : in_pipeline
            ? process_files_in_parallel(inputs, invocation_name, geometry, totals, threads, console)
            : process_files(inputs, invocation_name, geometry, totals, console);
    if (lanes) lanes->finish();
    if (totals.statistics_parts != nullptr) finish_files(*statistics);
    if (result.valid_file_count == 0) {
        throw run_error(run_error::cause::no_valid_files, "no valid datafiles");
    }

    average_maps(result.maps.plain, result.valid_file_count);
    symmetrise_maps(result.maps);
    result.integrals = integrals_of(result.maps);
    finish_statistics(asked, statistics, result, invocation_name, console);
    return result;
}

}  // namespace dislocorr
