#include "run/correlate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/number_format.hpp"
#include "correlation/averaging.hpp"
#include "correlation/estimate.hpp"
#include "correlation/file_digest.hpp"
#include "correlation/symmetrise.hpp"
#include "counting/pair_blocks.hpp"
#include "counting/pair_kernel.hpp"
#include "pipeline/file_pipeline.hpp"
#include "pipeline/window_run.hpp"
#include "ranks/mpi_run.hpp"
#include "snapshot/file_ledger.hpp"
#include "snapshot/file_processing.hpp"
#include "statistics/autocorrelation.hpp"
#include "statistics/sparse_statistics.hpp"
#include "statistics/statistics_lanes.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {
namespace {

// The counting half of a file's turn in blocks of pairs, with a look at the run's interruption
// before each: the integer counts of the blocks add up to those of the whole configuration.
file_outcome count_interruptibly(read_outcome read, const mesh_geometry& geometry,
                                 const file_totals& totals) {
    if (read.outcome.readable) {
        const configuration_columns& columns = read.columns;
        configuration_histograms histograms = empty_histograms(columns, geometry);
        std::vector<std::uint32_t> scratch;
        const pair_kernel kernel = kernel_for(selected_kernel_isa());
        for (const kind_block& block : split_configuration(columns, interruptible_block_pairs)) {
            check_interrupt(totals);
            count_block(columns, block, geometry, kernel, scratch, histograms);
        }
        read.outcome.estimates = estimate_configuration(histograms);
    }
    return std::move(read.outcome);
}

// The plain loop: each configuration read, counted and reported in turn on this thread.
int process_files(configuration_source& inputs, std::string_view invocation_name,
                  const mesh_geometry& geometry, file_totals& totals, console_sink& console) {
    // Counting this many pairs takes milliseconds: the progress so far is shown before it.
    constexpr std::uint64_t long_count_pairs = std::uint64_t{1} << 22;
    int valid_file_count = 0;
    // The sums owe the untouched cells of the files added sparsely; settled before any file is
    // added otherwise, and at the end.
    owing_maps owing(totals.sums[pair_kind::pp].cells.size());
    // Statistics fed here take the files whose kinds all touch few cells from those cells.
    std::optional<sparse_statistics> statistics;
    if (totals.statistics_parts != nullptr) statistics.emplace(*totals.statistics_parts);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        check_interrupt(totals);
        // A pipe or a device may keep the run waiting for its writer.
        if (!inputs.in_memory() && !inputs.loads_anywhere(i)) console.show_out();
        read_outcome read = inputs.read(i, inputs.load(i), invocation_name);
        const std::uint64_t pairs =
            read.outcome.readable ? configuration_pair_count(read.columns) : 0;
        if (pairs >= long_count_pairs) console.show_out();
        file_outcome outcome;
        const bool straight_into_sums = read.outcome.readable && totals.statistics == nullptr &&
                                        totals.ledger == nullptr && !statistics;
        std::optional<deferred_estimates> sparse_file;
        if (totals.check_interrupt != nullptr && pairs > interruptible_block_pairs) {
            settle_maps(totals.sums, owing);
            outcome = count_interruptibly(std::move(read), geometry, totals);
        } else if (statistics && read.outcome.readable &&
                   counts_every_kind_sparsely(read.columns, geometry)) {
            // Its estimates reach the sums and the statistics after its report, as its touched
            // cells.
            sparse_file = deferred_configuration_columns(read.columns, geometry, owing);
            outcome = std::move(read.outcome);
            if (totals.ledger != nullptr) {
                outcome.digest = digest_of(*sparse_file, outcome.n_plus, outcome.n_minus,
                                           totals.ledger->request, geometry.x.N, geometry.y.N);
            }
        } else if (straight_into_sums) {
            // Nothing else needs the estimates: they go straight into the sums.
            add_configuration_columns_estimates(read.columns, geometry, totals.sums, owing);
            outcome = std::move(read.outcome);
        } else {
            settle_maps(totals.sums, owing);
            outcome = count_read_configuration(std::move(read), geometry);
        }
        if (!report_file_outcome(outcome, inputs.name(i), i + 1, inputs.size(), invocation_name,
                                 totals, console)) {
            continue;
        }
        ++valid_file_count;
        if (sparse_file) {
            for (std::size_t part = 0; part < run_map_choices.size(); ++part) {
                const deferred_estimates* const file = &*sparse_file;
                statistics->add_files(part, {&file, 1});
            }
            add_deferred_file(std::move(*sparse_file), totals.sums, owing);
        } else if (statistics) {
            statistics->add_estimates(outcome.estimates);
        }
    }
    settle_maps(totals.sums, owing);
    if (statistics) statistics->settle();
    return valid_file_count;
}

// Every cell centre lies within half the box's diagonal of zero, so the ring's lengths clamped to
// L_x + L_y select the same cells; taken as they are, lengths such as 1e307 overflow in units of
// the annulus width, and the ring came out empty.
statistics_request within_reach(statistics_request asked, const mesh_geometry& geometry) {
    const double reach = geometry.x.L + geometry.y.L;
    asked.ring.inner = std::min(asked.ring.inner, reach);
    asked.ring.outer = std::min(asked.ring.outer, reach);
    return asked;
}

// Whether the angular profiles have no cell in any sector (a ring beyond the box, or a mesh too
// coarse for it): their files would hold nothing but nan.
bool ring_holds_no_cell(const std::vector<profile_file>& profiles) {
    for (const profile_file& file : profiles) {
        if (file.kind != profile_kind::angular) continue;
        const std::vector<int>& cells = file.table.cell_counts;
        return std::all_of(cells.begin(), cells.end(), [](auto count) { return count == 0; });
    }
    return false;
}

std::string ring_text(const profile_ring& ring) {
    return format_number(ring.inner) + " <= r < " + format_number(ring.outer);
}

// Outside the pipeline, which feeds them on its workers, the statistics are fed on the reporting
// thread in a run on one thread, else on a lane per map.
int statistics_lane_count(int threads) {
    return threads == 1 ? 0 : std::min(threads, static_cast<int>(run_map_choices.size()));
}

// A warning for each plain map that differs significantly from a mirror image of itself.
// The cells are named by their mesh indices: a windowed run's maps hold the block from cell
// (first_ix, first_iy) on.
void warn_of_asymmetries(const std::vector<map_asymmetry>& found, int N_y, int first_ix,
                         int first_iy, const std::string& invocation_name, console_sink& console) {
    const auto cell_text = [N_y, first_ix, first_iy](std::uint32_t cell) {
        // Appended piece by piece: GCC 12 warns of an overlap in "(" + std::to_string(...).
        std::string text(1, '(');
        text += std::to_string(cell / static_cast<std::uint32_t>(N_y) +
                               static_cast<std::uint32_t>(first_ix));
        text += ", ";
        text += std::to_string(cell % static_cast<std::uint32_t>(N_y) +
                               static_cast<std::uint32_t>(first_iy));
        text += ')';
        return text;
    };
    for (const map_asymmetry& asymmetry : found) {
        const asymmetry_finding& finding = asymmetry.finding;
        if (!finding.significant) continue;
        console.write_err(warning_line(
            invocation_name,
            std::string(kind_name(asymmetry.map.kind)) +
                "00 differs from its mirror image with the " + (asymmetry.along_x ? "x" : "y") +
                " separation reversed: cells " + cell_text(asymmetry.cell) + " and " +
                cell_text(asymmetry.mirror) + " differ by " + format_number(finding.difference) +
                " +- " + format_number(finding.standard_error) + ", " +
                format_number(finding.deviations) + " standard errors, beyond the " +
                format_number(finding.bound) + " that the largest of " +
                std::to_string(finding.pairs) +
                " pairs reaches by chance; the symmetrised map averages a real asymmetry away"));
    }
}

// The threads that end a run once its files are counted: the caller's helpers (or, without them,
// threads started for the occasion) beside this one, `threads` in all.
struct finishing_threads {
    work_pool* helpers = nullptr;
    int threads = 1;
};

// The profiles and the standard errors, once the maps are averaged and symmetrised (or, with
// tasks, while those tasks make them: each may run beside the others, and the profiles follow
// them); given_ring is the ring as asked for, before within_reach. The error maps, the mirror
// tests and the profile tables are tasks of their own, each taking the threads as they come free;
// the warnings follow in their fixed order once all are made.
void finish_statistics(const statistics_request& asked, const profile_ring& given_ring,
                       std::optional<run_statistics>& statistics, run_result& result,
                       const std::string& invocation_name, console_sink& console,
                       std::vector<std::function<void()>> tasks, finishing_threads finishing,
                       window_axis kept_x = {}, window_axis kept_y = {}) {
    std::string errors_refused;
    if (asked.errors && result.valid_file_count < 2) {
        errors_refused =
            "--errors needs at least two valid files: no standard errors, no error files";
    } else if (asked.errors && observation_count(*statistics) < 2) {
        errors_refused =
            "--errors needs at least two blocks or groups: no standard errors, no error files";
    }
    const bool with_errors = asked.errors && errors_refused.empty();
    std::vector<asymmetry_test> tests;
    std::vector<map_asymmetry> found;
    run_maps errors;
    if (with_errors) {
        release_file_scratch(*statistics);
        for (std::size_t m = 0; m < statistics->maps.size(); ++m) {
            tasks.emplace_back([&statistics, &errors, m] {
                const map_choice map = statistics->maps[m].map;
                (map.symmetrised ? errors.symmetrised : errors.plain)[map.kind] =
                    error_map_of(*statistics, m);
            });
        }
        tests = asymmetry_tests(*statistics);
        found.resize(tests.size());
        for (std::size_t k = 0; k < tests.size(); ++k) {
            tasks.emplace_back([&statistics, &tests, &found, k] {
                found[k] = asymmetry_of(*statistics, tests[k]);
            });
        }
    }
    run_side_by_side(tasks, finishing.helpers, finishing.threads);
    if (asked.profiles) {
        result.profiles =
            profile_files_of(*statistics, result.maps, finishing.helpers, finishing.threads);
        if (ring_holds_no_cell(result.profiles)) {
            console.write_err(warning_line(invocation_name, "the ring of the angular profile, " +
                                                                ring_text(given_ring) +
                                                                ", holds no cell centre of the "
                                                                "mesh: the angular profiles are "
                                                                "empty"));
        }
    }
    if (!errors_refused.empty()) {
        console.write_err(warning_line(invocation_name, errors_refused));
    } else if (with_errors) {
        warn_of_asymmetries(found, result.maps.plain[pair_kind::pp].N_y, kept_x.first, kept_y.first,
                            invocation_name, console);
        result.errors = std::move(errors);
        result.integral_errors = integral_errors(*statistics);
    }
}

// The run's six maps of zeros (make_run_maps), each written as a task of its own where a map is
// megabytes: the first touch of fresh memory, a page fault every 4 KiB, is what costs, and on one
// thread it held a fine mesh's run for tens of milliseconds before the first file.
run_maps make_run_maps_side_by_side(const mesh_geometry& geometry, finishing_threads threads) {
    const int N_x = geometry.x.N;
    const int N_y = geometry.y.N;
    constexpr std::size_t alone_cells = std::size_t{1} << 18;
    const std::size_t cells = static_cast<std::size_t>(N_x) * static_cast<std::size_t>(N_y);
    if (threads.threads == 1 || cells < alone_cells) return make_run_maps(N_x, N_y);
    run_maps maps;
    std::vector<std::function<void()>> tasks;
    for (const pair_kind kind : pair_kinds) {
        for (cell_map* place : {&maps.plain[kind], &maps.symmetrised[kind]}) {
            tasks.emplace_back([place, N_x, N_y] { *place = cell_map(N_x, N_y); });
        }
    }
    run_side_by_side(tasks, threads.helpers, threads.threads);
    return maps;
}

// The mean of each plain map, its symmetrised map and both integrals, one task a kind: the kinds
// share no cell and each map's operations keep their order. Scaled with the mesh, this pass is
// serial work at the end of every run that threads shorten.
std::vector<std::function<void()>> average_symmetrise_and_integrate(run_result& result) {
    std::vector<std::function<void()>> tasks;
    for (const pair_kind kind : pair_kinds) {
        tasks.emplace_back([&result, kind] {
            cell_map& plain = result.maps.plain[kind];
            cell_map& symmetrised = result.maps.symmetrised[kind];
            average_map(plain, result.valid_file_count);
            symmetrise_map(plain, symmetrised);
            result.integrals.plain[kind] = integral_of(plain);
            result.integrals.symmetrised[kind] = integral_of(symmetrised);
        });
    }
    return tasks;
}

// Whether the run keeps only a window's cells.
bool windowed(const run_request& request) {
    return request.window && !covers_whole_mesh(*request.window, request.geometry);
}

run_result correlate_in_window(configuration_source& inputs, const run_request& request,
                               console_sink& console) {
    const mesh_geometry& geometry = request.geometry;
    const mesh_window& window = *request.window;
    const statistics_request asked = within_reach(request.statistics, geometry);
    run_result result;
    result.maps = make_run_maps(window.x.count, window.y.count);
    const int threads = worker_threads(request.threads);
    // Under MPI every rank counts a share of each file's units; rank 0 sums the counts.
    const bool over_ranks =
        !inputs.in_memory() && share_window_with_ranks(geometry, window, request.threads);
    window_count_function count_over_ranks;
    if (over_ranks) {
        count_over_ranks = [&geometry, &window, threads](const configuration_columns& columns) {
            return count_window_over_ranks(columns, geometry, window, threads);
        };
    }
    std::optional<run_statistics> statistics;
    std::optional<statistics_lanes> lanes;
    file_totals totals{result.maps.plain};
    totals.strict = request.strict;
    if (request.check_interrupt) totals.check_interrupt = &request.check_interrupt;
    if (asked.errors || asked.profiles) {
        statistics = make_window_statistics(geometry, window, asked);
        if (asked.groups) group_files(*statistics, directory_groups(inputs.files()));
        totals.batches = statistics->batches.get();
        lanes.emplace(*statistics, statistics_lane_count(threads));
        totals.statistics = &*lanes;
    }
    result.valid_file_count =
        process_files_in_window(inputs, request.invocation_name, geometry, window, totals, threads,
                                console, count_over_ranks);
    // The other ranks leave before the result files are written, as in the whole-mesh run.
    if (over_ranks) run_without_other_ranks();
    if (lanes) lanes->finish();
    if (result.valid_file_count == 0) {
        throw run_error(run_error::cause::no_valid_files, "no valid datafiles");
    }
    average_maps(result.maps.plain, result.valid_file_count);
    symmetrise_window_maps(result.maps, window, geometry);
    result.integrals = integrals_of(result.maps);
    result.left_out = totals.left_out;
    finish_statistics(asked, request.statistics.ring, statistics, result, request.invocation_name,
                      console, {}, {request.helpers, threads}, window.x, window.y);
    return result;
}

// The series the correlation check looks at: each valid file's near-field plus-minus mean (0 for a
// file without plus-minus pairs, as the statistics count it), in file order, as the means of the
// batches the standard errors are taken over.
std::vector<double> batched_near_excess(const std::vector<series_row>& rows,
                                        const statistics_request& asked,
                                        const std::vector<std::uint32_t>& group_of_file) {
    std::vector<double> batches;
    double sum = 0.0;
    std::size_t files = 0;
    std::size_t last_group = 0;
    const auto close = [&] {
        if (files == 0) return;
        batches.push_back(sum / static_cast<double>(files));
        sum = 0.0;
        files = 0;
    };
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (!rows[k].valid) continue;
        if (asked.groups && files > 0 && group_of_file[k] != last_group) close();
        last_group = asked.groups ? group_of_file[k] : 0;
        const double near = rows[k].digest.near[pair_kind::pm];
        sum = sum + (std::isnan(near) ? 0.0 : near);
        files += 1;
        if (asked.block_files > 1 && files == asked.block_files) close();
        if (asked.block_files <= 1 && !asked.groups) close();
    }
    close();
    return batches;
}

// Warns once when the files (or batches) the standard errors treat as independent are clearly
// correlated in file order.
void check_correlation(const std::vector<series_row>& rows, const statistics_request& asked,
                       const std::vector<std::uint32_t>& group_of_file,
                       std::string_view invocation_name, console_sink& console) {
    const std::vector<double> series = batched_near_excess(rows, asked, group_of_file);
    const autocorrelation_estimate estimate = integrated_autocorrelation(series);
    if (!estimate.correlated) return;
    const bool blocks = asked.block_files > 1;
    const std::string unit = asked.groups ? "groups" : blocks ? "blocks" : "files";
    std::string advice;
    if (asked.groups) {
        advice = "the groups are not independent realizations";
    } else {
        const std::size_t length =
            suggested_block_length(estimate.tau) * (blocks ? asked.block_files : 1);
        advice = "take them over blocks: --blocks " + std::to_string(length) + " or longer";
    }
    console.write_err(warning_line(
        invocation_name,
        "the near-field plus-minus excess of consecutive " + unit +
            " is correlated (integrated autocorrelation time " + format_number(estimate.tau) + " " +
            unit + "): the standard errors assume independent snapshots and are too small; " +
            advice));
}

// The pp and mm maps of --like-pairs from their sums, averaged, symmetrised, with their
// integrals; the pm maps stay those of the run.
void finish_like_maps(file_ledger& ledger, int valid_file_count, run_result& result) {
    run_maps like;
    like.plain = std::move(ledger.like_sums);
    like.plain[pair_kind::pm] = result.maps.plain[pair_kind::pm];
    average_maps(like.plain, valid_file_count);
    like.plain[pair_kind::pm] = result.maps.plain[pair_kind::pm];
    for (const pair_kind kind : pair_kinds) {
        like.symmetrised[kind] = cell_map(like.plain[kind].N_x, like.plain[kind].N_y);
    }
    symmetrise_maps(like);
    result.like_integrals = integrals_of(like);
    like.plain[pair_kind::pm] = cell_map();
    like.symmetrised[pair_kind::pm] = cell_map();
    result.like_maps = std::move(like);
}

}  // namespace

std::vector<std::uint32_t> directory_groups(const std::vector<std::string>& names) {
    std::vector<std::uint32_t> groups;
    std::vector<std::string> directories;
    groups.reserve(names.size());
    for (const std::string& name : names) {
        const std::size_t slash = name.rfind('/');
        const std::string directory = slash == std::string::npos ? "" : name.substr(0, slash);
        std::uint32_t group = 0;
        // Consecutive files mostly share their directory: the last one is looked at first.
        if (!directories.empty() && directories.back() == directory) {
            group = static_cast<std::uint32_t>(directories.size() - 1);
        } else {
            const auto found = std::find(directories.begin(), directories.end(), directory);
            group = static_cast<std::uint32_t>(found - directories.begin());
            if (found == directories.end()) directories.push_back(directory);
        }
        groups.push_back(group);
    }
    return groups;
}

run_result correlate(configuration_source& inputs, const run_request& request,
                     console_sink& console) {
    if (windowed(request)) return correlate_in_window(inputs, request, console);
    const mesh_geometry& geometry = request.geometry;
    const std::string& invocation_name = request.invocation_name;
    const statistics_request asked = within_reach(request.statistics, geometry);
    run_result result;
    const int threads = worker_threads(request.threads);
    result.maps = make_run_maps_side_by_side(geometry, {request.helpers, threads});
    const bool over_ranks = !inputs.in_memory() && share_files_with_ranks(geometry);
    const bool in_pipeline = !over_ranks && threads != 1;
    std::optional<run_statistics> statistics;
    std::optional<statistics_lanes> lanes;
    file_totals totals{result.maps.plain};
    std::vector<std::uint32_t> group_of_file;
    if (asked.groups) group_of_file = directory_groups(inputs.files());
    std::optional<file_ledger> ledger = make_file_ledger(request.per_file, asked.errors, geometry);
    if (ledger) totals.ledger = &*ledger;
    totals.strict = request.strict;
    if (request.check_interrupt) totals.check_interrupt = &request.check_interrupt;
    if (asked.errors || asked.profiles) {
        statistics = make_run_statistics(geometry, asked, threads != 1);
        if (asked.groups) group_files(*statistics, group_of_file);
        totals.batches = statistics->batches.get();
        // The pipeline feeds the parts on its workers, and over the ranks rank 0 on threads of
        // its own. On one thread, without batches or interruptions, the plain loop
        // feeds them itself, the files of few pairs from their touched cells.
        const bool plain_loop_feeds = !in_pipeline && !over_ranks && !request.check_interrupt &&
                                      statistics_take_files_sparsely(statistics->setup);
        if (in_pipeline || over_ranks || plain_loop_feeds) {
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
    result.left_out = totals.left_out;
    if (result.valid_file_count == 0) {
        throw run_error(run_error::cause::no_valid_files, "no valid datafiles");
    }

    finish_statistics(asked, request.statistics.ring, statistics, result, invocation_name, console,
                      average_symmetrise_and_integrate(result), {request.helpers, threads});
    if (ledger && asked.errors && result.valid_file_count >= 2) {
        check_correlation(ledger->rows, asked, group_of_file, invocation_name, console);
    }
    if (ledger && request.per_file.series) result.series = std::move(ledger->rows);
    if (ledger && request.per_file.counts) result.counts = std::move(ledger->totals);
    if (ledger && request.per_file.like_pairs) {
        finish_like_maps(*ledger, result.valid_file_count, result);
    }
    return result;
}

}  // namespace dislocorr
