// A windowed run over the ranks of an MPI job. Rank 0 reads and reports every file as the single
// run does; for each valid file it sends the sizes of its lists to every other rank and
// broadcasts the positions, every rank bins them alike, finds the same units of work and counts
// the units k with k % ranks == rank, and the integer counts are summed on rank 0 (integer sums
// do not depend on their order), so the estimates are those of the single run's counts. Only
// rank 0 decides which files are valid: the other ranks never read a file, so no rank can
// disagree about one, and a pipe or a file another node cannot see is shared like the rest.
#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "mesh/pair_kind.hpp"
#include "pipeline/window_run.hpp"
#include "ranks/mpi_job.hpp"
#include "ranks/mpi_run.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {
namespace {

struct window_setup {
    mesh_geometry geometry{};
    mesh_window window{};
    int threads = 0;  // --threads as given: 0 for every hardware thread of the receiving rank
    int rank0_threads = 1;
};
static_assert(std::is_trivially_copyable_v<window_setup>);

// The lists' sizes of the next file, and the workers its units are cut for.
struct file_header {
    std::uint64_t plus = 0;
    std::uint64_t minus = 0;
    std::int64_t workers = 1;
};

// Elements per collective call: MPI counts the elements of one call in an int.
constexpr std::size_t elements_per_call = std::size_t{1} << 26;

// Broadcasts size doubles from rank 0 into data (which holds them on rank 0); a rank without
// room for them (data null) takes them into a scratch buffer, so the collective calls go on.
void broadcast_doubles(double* data, std::size_t size) {
    std::vector<double> scratch;
    if (data == nullptr) scratch.resize(std::min(elements_per_call, size));
    for (std::size_t done = 0; done < size; done += elements_per_call) {
        const std::size_t part = std::min(elements_per_call, size - done);
        double* target = data != nullptr ? data + done : scratch.data();
        MPI_Bcast(target, static_cast<int>(part), MPI_DOUBLE, 0, MPI_COMM_WORLD);
    }
}

void broadcast_columns(position_columns* columns, std::size_t size) {
    broadcast_doubles(columns != nullptr ? columns->x.data() : nullptr, size);
    broadcast_doubles(columns != nullptr ? columns->y.data() : nullptr, size);
}

// This rank's units of the configuration counted on threads threads; failed is set when there
// was no memory for it.
window_counts count_own_share(const configuration_columns& columns, const mesh_geometry& geometry,
                              const mesh_window& window, int threads, std::int64_t workers,
                              bool& failed) {
    const job_state& job = mpi_job();
    try {
        const binned_configuration binned =
            bin_configuration(columns, geometry, bin_grid_of(geometry, window));
        const std::vector<window_unit> units =
            window_units(binned, window_pairs_per_unit(binned, static_cast<int>(workers)));
        std::vector<window_unit> own;
        for (std::size_t k = static_cast<std::size_t>(job.rank); k < units.size();
             k += static_cast<std::size_t>(job.size)) {
            own.push_back(units[k]);
        }
        return count_units_on_threads(binned, own, geometry, window, threads);
    } catch (const std::bad_alloc&) {
        failed = true;
        return window_counts(0);
    }
}

// The counts of every rank summed on rank 0, with the examined pairs and the ranks that had no
// memory: one message of integers, laid out kind by kind.
window_counts sum_over_ranks(const window_counts& own, std::size_t cells, bool failed) {
    std::vector<std::uint64_t> words(3 * cells + 2, 0);
    if (!failed) {
        std::size_t at = 0;
        for (const pair_kind kind : pair_kinds) {
            std::copy(own.counts[kind].begin(), own.counts[kind].end(), words.begin() + at);
            at += cells;
        }
        words[3 * cells] = own.examined_pairs;
    }
    words[3 * cells + 1] = failed ? 1 : 0;
    std::vector<std::uint64_t> sums(mpi_job().rank == 0 ? words.size() : 0);
    for (std::size_t done = 0; done < words.size(); done += elements_per_call) {
        const std::size_t part = std::min(elements_per_call, words.size() - done);
        MPI_Reduce(words.data() + done, sums.empty() ? nullptr : sums.data() + done,
                   static_cast<int>(part), MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD);
    }
    if (mpi_job().rank != 0) return window_counts(0);
    if (sums[3 * cells + 1] != 0) throw std::bad_alloc();
    window_counts total(cells);
    std::size_t at = 0;
    for (const pair_kind kind : pair_kinds) {
        std::copy(sums.begin() + static_cast<std::ptrdiff_t>(at),
                  sums.begin() + static_cast<std::ptrdiff_t>(at + cells),
                  total.counts[kind].begin());
        at += cells;
    }
    total.examined_pairs = sums[3 * cells];
    return total;
}

// With DISLOCORR_WINDOW_PAIRS_LOG set, each rank writes the pairs it examined to that name
// followed by "." and its rank, when it leaves: evidence that the work was shared.
void log_examined_pairs(std::uint64_t examined) {
    const char* log = std::getenv("DISLOCORR_WINDOW_PAIRS_LOG");
    if (log == nullptr) return;
    std::ofstream(std::string(log) + "." + std::to_string(mpi_job().rank)) << examined << '\n';
}

std::uint64_t rank0_examined = 0;
int rank0_workers = 1;

}  // namespace

bool share_window_with_ranks(const mesh_geometry& geometry, const mesh_window& window,
                             int requested_threads) {
    const job_state& job = mpi_job();
    if (!job.active || job.rank != 0 || job.size == 1 || job.workers_released) return false;
    const int own_threads = worker_threads(requested_threads);
    const window_setup setup{geometry, window, requested_threads, own_threads};
    std::string bytes(sizeof setup, '\0');
    std::memcpy(bytes.data(), &setup, sizeof setup);
    for (int worker = 1; worker < job.size; ++worker) send_bytes(bytes, worker, window_setup_tag);
    rank0_workers = own_threads * job.size;
    std::atexit([] { log_examined_pairs(rank0_examined); });
    return true;
}

window_counts count_window_over_ranks(const configuration_columns& columns,
                                      const mesh_geometry& geometry, const mesh_window& window,
                                      int threads) {
    const job_state& job = mpi_job();
    const file_header header{columns.plus.size(), columns.minus.size(), rank0_workers};
    std::string bytes(sizeof header, '\0');
    std::memcpy(bytes.data(), &header, sizeof header);
    for (int worker = 1; worker < job.size; ++worker) send_bytes(bytes, worker, window_file_tag);
    // Broadcast takes a pointer to writable memory even on the root; nothing is written there.
    auto& shared = const_cast<configuration_columns&>(columns);
    broadcast_columns(&shared.plus, header.plus);
    broadcast_columns(&shared.minus, header.minus);
    bool failed = false;
    const window_counts own =
        count_own_share(columns, geometry, window, threads, header.workers, failed);
    rank0_examined += failed ? 0 : own.examined_pairs;
    return sum_over_ranks(own, window.cell_count(), failed);
}

void serve_window_files(std::string_view setup_bytes) {
    window_setup setup;
    std::memcpy(&setup, setup_bytes.data(), std::min(sizeof setup, setup_bytes.size()));
    const int threads = worker_threads(setup.threads);
    std::uint64_t examined = 0;
    while (true) {
        MPI_Status status;
        MPI_Probe(0, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
        // Any other message (the stop) is for the serving loop.
        if (status.MPI_TAG != window_file_tag) break;
        file_header header;
        const std::string bytes = receive_probed(status);
        std::memcpy(&header, bytes.data(), std::min(sizeof header, bytes.size()));
        configuration_columns columns;
        bool failed = false;
        try {
            columns.plus.x.resize(header.plus);
            columns.plus.y.resize(header.plus);
            columns.minus.x.resize(header.minus);
            columns.minus.y.resize(header.minus);
        } catch (const std::bad_alloc&) {
            failed = true;
            columns = configuration_columns{};
        }
        broadcast_columns(failed ? nullptr : &columns.plus, header.plus);
        broadcast_columns(failed ? nullptr : &columns.minus, header.minus);
        window_counts own(0);
        if (!failed) {
            own = count_own_share(columns, setup.geometry, setup.window, threads, header.workers,
                                  failed);
        }
        examined += failed ? 0 : own.examined_pairs;
        sum_over_ranks(own, setup.window.cell_count(), failed);
    }
    log_examined_pairs(examined);
}

}  // namespace dislocorr
