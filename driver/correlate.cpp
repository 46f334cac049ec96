#include "driver/correlate.hpp"

#include "correlation/averaging.hpp"
#include "correlation/symmetrise.hpp"
#include "driver/file_pipeline.hpp"
#include "driver/file_processing.hpp"
#include "driver/mpi_run.hpp"
#include "driver/work_pool.hpp"

namespace dislocorr {
namespace {

// The plain loop: each configuration read, counted and reported in turn on this thread.
int process_files(const configuration_source& inputs, std::string_view invocation_name,
                  const mesh_geometry& geometry, per_kind<cell_map>& sums, console_sink& console) {
    int valid_file_count = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const file_outcome outcome =
            count_read_configuration(inputs.read(i, inputs.load(i), invocation_name), geometry);
        if (report_file_outcome(outcome, inputs.name(i), i + 1, inputs.size(), invocation_name,
                                sums, console)) {
            ++valid_file_count;
        }
    }
    return valid_file_count;
}

}  // namespace

run_result correlate(const configuration_source& inputs, const run_request& request,
                     console_sink& console) {
    const mesh_geometry& geometry = request.geometry;
    const std::string& invocation_name = request.invocation_name;
    run_result result;
    result.maps = make_run_maps(geometry.N_x, geometry.N_y);
    per_kind<cell_map>& sums = result.maps.plain;
    const int threads = worker_threads(request.threads);
    result.valid_file_count =
        !inputs.in_memory() && share_files_with_ranks(geometry)
            ? process_files_over_ranks(inputs.names(), invocation_name, geometry, sums,
                                       request.threads, console)
        : threads == 1
            ? process_files(inputs, invocation_name, geometry, sums, console)
            : process_files_in_parallel(inputs, invocation_name, geometry, sums, threads, console);
    if (result.valid_file_count == 0) {
        throw run_error(run_error::cause::no_valid_files, "no valid datafiles");
    }

    average_maps(sums, result.valid_file_count);
    symmetrise_maps(result.maps);
    result.integrals = integrals_of(result.maps);
    return result;
}

}  // namespace dislocorr
