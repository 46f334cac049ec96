// A rank other than 0: it counts the tasks rank 0 deals it on its own threads and sends each
// result back as soon as it is done, until rank 0 tells it to stop. When the ranks own the sums,
// it also sends each counted file's pieces to their owners, adds the pieces of its own cells in
// file order, and sends rank 0 its cells of the sums once every file is in.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ranks/mpi_job.hpp"
#include "ranks/mpi_run.hpp"
#include "ranks/owned_sums.hpp"
#include "ranks/rank_counter.hpp"
#include "ranks/rank_messages.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {
namespace {

// How often a rank whose threads are counting looks for messages from rank 0.
constexpr std::chrono::microseconds message_poll_interval{200};

// This rank's cells of the sums, when the ranks own them.
struct owned_part {
    std::optional<owned_sums> sums;
    bool sent = false;
    // Pieces that came before the setup that says what this rank owns.
    std::vector<std::string> early;

    void take(std::string piece) {
        if (sums) {
            sums->take(std::move(piece));
        } else {
            early.push_back(std::move(piece));
        }
    }

    void start(const job_setup& setup, int ranks, int rank) {
        const std::size_t cells = static_cast<std::size_t>(setup.geometry.x.N) *
                                  static_cast<std::size_t>(setup.geometry.y.N);
        const cell_range range = owned_cells(cells, ranks, rank);
        if (range.size() == 0) return;
        sums.emplace(cells, range, setup.file_count);
        for (std::string& piece : early) sums->take(std::move(piece));
        early.clear();
    }

    // Rank 0 gets the sums once every file has been added.
    void send_when_complete() {
        if (!sums || sent || !sums->complete()) return;
        send_later(sums->encode_sums(), 0, sums_tag);
        sent = true;
    }
};

// A counted task's pieces go to their owners (this rank's own straight in), its result to rank 0.
void send_result(task_result&& result, owned_part& owned) {
    const job_state& job = mpi_job();
    for (std::size_t rank = 0; rank < result.pieces.size(); ++rank) {
        std::string& piece = result.pieces[rank];
        if (piece.empty()) continue;
        if (static_cast<int>(rank) == job.rank) {
            owned.take(std::move(piece));
        } else {
            send_later(std::move(piece), static_cast<int>(rank), piece_tag);
        }
    }
    result.pieces.clear();
    send_later(encode_result(result), 0, result_tag);
}

}  // namespace

int serve_mpi_worker() {
    const job_state& job = mpi_job();
    std::optional<rank_counter> counter;
    owned_part owned;
    bool stopping = false;
    while (!stopping) {
        bool progress = false;
        while (counter) {
            std::optional<task_result> result = counter->take_finished();
            if (!result) break;
            send_result(std::move(*result), owned);
            progress = true;
        }
        owned.send_when_complete();
        sends_pending();  // lets the completed sends go

        // Wait only when nothing is being counted here.
        MPI_Status status;
        int arrived = 0;
        if (!counter || counter->held() == 0) {
            MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
            arrived = 1;
        } else {
            MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &arrived, &status);
        }
        if (arrived != 0) {
            std::string bytes = receive_probed(status);
            switch (status.MPI_TAG) {
                case setup_tag: {
                    const job_setup setup = decode_setup(bytes);
                    counter.emplace(worker_threads(setup.threads), setup.invocation_name,
                                    setup.geometry, setup.reading, true,
                                    setup.owned_sums ? job.size : 0);
                    if (setup.owned_sums) owned.start(setup, job.size, job.rank);
                    break;
                }
                case window_setup_tag:
                    serve_window_files(bytes);
                    break;
                case task_tag:
                    counter->submit(decode_task(bytes));
                    break;
                case piece_tag:
                    owned.take(std::move(bytes));
                    break;
                case stop_tag:
                    stopping = true;
                    break;
                default:
                    break;
            }
        } else if (!progress) {
            counter->wait_for_finished(message_poll_interval);
        }
    }
    // Tasks not yet started are dropped; those running end before the threads are joined.
    counter.reset();
    drain_until_leave();
    MPI_Finalize();
    return 0;
}

}  // namespace dislocorr
