// The per-file loop of a windowed run: each configuration read in file order, its pairs that can
// reach the window counted through the bins on the run's threads (the units of one file shared
// out among them), and reported and added in file order, so the bytes are those of one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/console.hpp"
#include "correlation/estimate.hpp"
#include "counting/window_counting.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/mesh_window.hpp"
#include "snapshot/configuration_source.hpp"
#include "snapshot/file_processing.hpp"

namespace dislocorr {

// The pairs of a configuration that the window examined and those it counted in kept cells.
struct window_pair_totals {
    std::uint64_t examined = 0;
    std::uint64_t counted = 0;
};

// The kept cells' counts of a configuration, its units counted on up to threads threads (the
// calling thread among them); integer sums, so the same for every thread count.
window_counts count_window_on_threads(const configuration_columns& columns,
                                      const mesh_geometry& geometry, const mesh_window& window,
                                      int threads);

// The same for a configuration already in its bins.
window_counts count_binned_on_threads(const binned_configuration& binned,
                                      const mesh_geometry& geometry, const mesh_window& window,
                                      int threads);

// The number of examined pairs per unit that shares a configuration's units out among workers
// threads; the same on every process for the same bins and workers.
std::uint64_t window_pairs_per_unit(const binned_configuration& binned, int workers);

// The kept cells' counts of the given units of a configuration, on up to threads threads.
window_counts count_units_on_threads(const binned_configuration& binned,
                                     const std::vector<window_unit>& units,
                                     const mesh_geometry& geometry, const mesh_window& window,
                                     int threads);

// Counts a configuration's kept cells some other way (over the ranks of an MPI job); empty for
// the threads of this process.
using window_count_function = std::function<window_counts(const configuration_columns&)>;

// The estimates of the kept cells of a configuration, and what the window examined.
configuration_estimates window_estimates(const configuration_columns& columns,
                                         const mesh_geometry& geometry, const mesh_window& window,
                                         int threads, window_pair_totals* pairs = nullptr,
                                         const window_count_function& count = {});

// The loop over all configurations; returns the number of valid files.
int process_files_in_window(configuration_source& inputs, std::string_view invocation_name,
                            const mesh_geometry& geometry, const mesh_window& window,
                            file_totals& totals, int threads, console_sink& console,
                            const window_count_function& count = {});

}  // namespace dislocorr
