// One run over the ranks of an MPI job (mpirun, srun). Rank 0 is the run: it alone reads the
// command line, prints and creates files. It deals the configuration files (or equal shares of a
// large file's pairs) to every rank, itself included, one at a time as each rank finishes, and
// reports them strictly in file order, so the console text and the maps are those of the
// single-process run. The other ranks only read and count what they are dealt.
//
// The parts: task_plan.hpp (what is dealt), file_dealer.hpp (rank 0's dealing), mpi_dealing.cpp
// (its messages through MPI), mpi_serving.cpp (the other ranks), rank_counter.hpp (the threads
// of one rank), mpi_job.hpp (the job and its point-to-point messages) and rank_messages.hpp
// (what the messages hold, as bytes).
//
// Without DISLOCORR_WITH_MPI, and in the MPI build started without a launcher, none of this is
// active and the run is the plain single-process run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.hpp"
#include "config/configuration.hpp"
#include "counting/window_counting.hpp"
#include "mesh/cell_map.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/mesh_window.hpp"
#include "mesh/pair_kind.hpp"
#include "snapshot/configuration_source.hpp"
#include "snapshot/file_processing.hpp"

namespace dislocorr {

#ifdef DISLOCORR_WITH_MPI

// Joins the MPI job when a launcher started this process; otherwise does nothing.
void start_mpi_job(int& argc, char**& argv);

// A rank other than 0: it serves rank 0 and returns the process exit status.
bool is_mpi_worker();
int serve_mpi_worker();

// Whether the per-file loop goes over the ranks: on rank 0 of a job with more than one rank,
// unless one file's histograms are too large for a message; then the other ranks leave now.
bool share_files_with_ranks(const mesh_geometry& geometry);

// On rank 0 of a job with more than one rank: the other ranks leave now, and this rank does the
// run alone.
void run_without_other_ranks();

// A windowed run over the ranks (mpi_window.cpp): rank 0 reads every file and reports it as the
// single run does; for each valid file it sends the positions to every rank, each rank counts
// its share of the file's units of work, and the integer counts are summed on rank 0, so the
// estimates are formed from the single run's counts. Whether this process, rank 0 of a job of
// more ranks, shares a windowed run; if so, the other ranks now wait for the files.
bool share_window_with_ranks(const mesh_geometry& geometry, const mesh_window& window,
                             int requested_threads);

// On rank 0, once share_window_with_ranks said yes: one valid file's kept-cell counts, summed
// over the ranks; threads is this rank's number of counting threads.
window_counts count_window_over_ranks(const configuration_columns& columns,
                                      const mesh_geometry& geometry, const mesh_window& window,
                                      int threads);

// On a rank other than 0: counts its shares of the files until rank 0 stops it.
void serve_window_files(std::string_view setup_bytes);

// The per-file loop of the run over all ranks, each counting on the threads that --threads
// (requested_threads, 0 for every hardware thread of that rank) gives it, adding the estimates
// to the totals and writing the console text to console; returns valid_file_count. Every other
// rank has finished and left the job when it returns.
int process_files_over_ranks(configuration_source& source, std::string_view invocation_name,
                             const mesh_geometry& geometry, file_totals& totals,
                             int requested_threads, console_sink& console);

#else

inline void start_mpi_job(int& /*argc*/, char**& /*argv*/) {}
inline bool is_mpi_worker() {
    return false;
}
inline int serve_mpi_worker() {
    return 0;
}
inline bool share_files_with_ranks(const mesh_geometry& /*geometry*/) {
    return false;
}
inline void run_without_other_ranks() {}
inline bool share_window_with_ranks(const mesh_geometry& /*geometry*/,
                                    const mesh_window& /*window*/, int /*requested_threads*/) {
    return false;
}
inline window_counts count_window_over_ranks(const configuration_columns& /*columns*/,
                                             const mesh_geometry& /*geometry*/,
                                             const mesh_window& window, int /*threads*/) {
    return window_counts(window.cell_count());
}
inline int process_files_over_ranks(configuration_source& /*source*/,
                                    std::string_view /*invocation_name*/,
                                    const mesh_geometry& /*geometry*/, file_totals& /*totals*/,
                                    int /*requested_threads*/, console_sink& /*console*/) {
    return 0;
}

#endif

}  // namespace dislocorr
