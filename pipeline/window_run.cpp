#include "pipeline/window_run.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/failure_seam.hpp"
#include "counting/window_counting.hpp"
#include "workers/run_failure.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {
namespace {

// Below this many examined pairs a configuration is counted on the calling thread alone: starting
// threads would take longer than the counting.
constexpr std::uint64_t pairs_worth_threads = std::uint64_t{1} << 22;

std::uint64_t examined_pairs_of(const std::vector<window_unit>& units) {
    std::uint64_t total = 0;
    for (const window_unit& unit : units) total += unit.examined_pairs;
    return total;
}

}  // namespace

window_counts count_window_on_threads(const configuration_columns& columns,
                                      const mesh_geometry& geometry, const mesh_window& window,
                                      int threads) {
    return count_binned_on_threads(
        bin_configuration(columns, geometry, bin_grid_of(geometry, window)), geometry, window,
        threads);
}

std::uint64_t window_pairs_per_unit(const binned_configuration& binned, int workers) {
    const std::uint64_t examined = examined_pairs_of(window_units(binned, std::uint64_t{1} << 20));
    return std::max<std::uint64_t>(
        std::uint64_t{1} << 18, examined / (8 * static_cast<std::uint64_t>(std::max(workers, 1))));
}

window_counts count_binned_on_threads(const binned_configuration& binned,
                                      const mesh_geometry& geometry, const mesh_window& window,
                                      int threads) {
    // Units of a few times the workers' share, so that the threads finish close together.
    return count_units_on_threads(binned,
                                  window_units(binned, window_pairs_per_unit(binned, threads)),
                                  geometry, window, threads);
}

window_counts count_units_on_threads(const binned_configuration& binned,
                                     const std::vector<window_unit>& units,
                                     const mesh_geometry& geometry, const mesh_window& window,
                                     int threads) {
    const std::uint64_t examined = examined_pairs_of(units);
    const window_kernel kernel = window_kernel_for(selected_kernel_isa());
    window_counts totals(window.cell_count());
    std::atomic<std::size_t> next_unit{0};
    std::mutex totals_mutex;
    run_failure failures;
    const auto work = [&] {
        allocation_point();
        window_counter counter(geometry, window, kernel);
        for (std::size_t k = next_unit++; k < units.size() && !failures.failed(); k = next_unit++) {
            counter.count(binned, units[k]);
        }
        const std::lock_guard<std::mutex> lock(totals_mutex);
        counter.add_to(totals);
    };
    // Memory that runs out on a helper, or here while helpers run, ends the count with
    // std::bad_alloc once every helper has ended, not the process.
    std::size_t wanted = 0;
    if (threads > 1 && examined >= pairs_worth_threads) {
        wanted = std::min<std::size_t>(static_cast<std::size_t>(threads) - 1, units.size());
    }
    side_by_side_tasks helpers(wanted, failures);
    // A helper that cannot start runs here, taking what units are left, so the counts are the
    // same whoever counts them.
    for (std::size_t t = 0; t < wanted; ++t) helpers.start(work);
    helpers.run_here(work);
    helpers.join_and_rethrow();
    return totals;
}

configuration_estimates window_estimates(const configuration_columns& columns,
                                         const mesh_geometry& geometry, const mesh_window& window,
                                         int threads, window_pair_totals* pairs,
                                         const window_count_function& count) {
    const window_counts counts =
        count ? count(columns) : count_window_on_threads(columns, geometry, window, threads);
    if (pairs != nullptr) {
        pairs->examined += counts.examined_pairs;
        for (const pair_kind kind : pair_kinds) {
            for (const std::uint64_t count : counts.counts[kind]) pairs->counted += count;
        }
    }
    return estimate_window_counts(counts, columns.plus.size(), columns.minus.size(), window,
                                  geometry);
}

int process_files_in_window(configuration_source& inputs, std::string_view invocation_name,
                            const mesh_geometry& geometry, const mesh_window& window,
                            file_totals& totals, int threads, console_sink& console,
                            const window_count_function& count) {
    // A regular file (or a snapshot) may be read on another thread while the file before it is
    // counted; a pipe or a device is read here, in file order.
    const auto reads_ahead = [&](std::size_t k) {
        return threads > 1 && (inputs.in_memory() || inputs.loads_anywhere(k));
    };
    // A read that fails leaves the file as one that cannot be opened.
    const auto read_anywhere = [&inputs, invocation_name](std::size_t k) {
        allocation_point();
        const bool loads = !inputs.in_memory() && !failure_point_fails(failure_site::read);
        return inputs.read(k, loads ? inputs.load_anywhere(k) : std::nullopt, invocation_name);
    };
    std::future<read_outcome> next;
    int valid_file_count = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        read_outcome read;
        if (next.valid()) {
            read = next.get();
        } else {
            // A pipe or a device may keep the run waiting for its writer.
            if (!inputs.in_memory() && !inputs.loads_anywhere(i)) console.show_out();
            allocation_point();
            const bool loads = inputs.in_memory() || !failure_point_fails(failure_site::read);
            read = inputs.read(i, loads ? inputs.load(i) : std::nullopt, invocation_name);
        }
        if (i + 1 < inputs.size() && reads_ahead(i + 1)) {
            try {
                thread_start_point();
                next = std::async(std::launch::async, read_anywhere, i + 1);
            } catch (const std::system_error&) {
                // Without a thread the next file is read in its turn.
            }
        }
        file_outcome outcome = std::move(read.outcome);
        if (outcome.readable) {
            outcome.estimates =
                window_estimates(read.columns, geometry, window, threads, nullptr, count);
        }
        if (report_file_outcome(outcome, inputs.name(i), i + 1, inputs.size(), invocation_name,
                                totals, console)) {
            ++valid_file_count;
        }
    }
    return valid_file_count;
}

}  // namespace dislocorr
