// A rank other than 0: it counts the tasks rank 0 deals it (several in a message) on its own
// threads and sends the results back in batches (rank_outbox.hpp), until rank 0 tells it to
// stop. When the ranks own the sums, it also sends each counted file's pieces to their owners,
// batched per owner, adds the pieces of its own cells in file order, and sends rank 0 its cells
// of the sums once every file is in.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ranks/message_bytes.hpp"
#include "ranks/mpi_job.hpp"
#include "ranks/mpi_run.hpp"
#include "ranks/owned_sums.hpp"
#include "ranks/rank_counter.hpp"
#include "ranks/rank_messages.hpp"
#include "ranks/rank_outbox.hpp"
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

// The outbox's batches, if due, to their ranks: results to rank 0, pieces to their owners.
void send_due_batches(rank_outbox& outbox, const rank_counter& counter) {
    if (!outbox.due(counter.held(), counter.threads(), std::chrono::steady_clock::now())) return;
    for (outgoing_batch& batch : outbox.take()) {
        send_later(std::move(batch.bytes), batch.destination,
                   batch.pieces ? piece_tag : result_tag);
    }
}

void take_piece_batch(std::string_view batch, owned_part& owned) {
    for (const std::string_view piece : batch_entries(batch)) owned.take(std::string(piece));
}

}  // namespace

int serve_mpi_worker() {
    const job_state& job = mpi_job();
    std::optional<rank_counter> counter;
    owned_part owned;
    rank_outbox outbox(job.size, job.rank);
    bool stopping = false;
    while (!stopping) {
        bool progress = false;
        while (counter) {
            std::optional<task_result> result = counter->take_finished();
            if (!result) break;
            outbox.add(std::move(*result), owned.sums ? &*owned.sums : nullptr);
            progress = true;
        }
        if (counter) send_due_batches(outbox, *counter);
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
                                    counting_form{setup.owned_sums ? job.size : 0, setup.digest});
                    if (setup.owned_sums) owned.start(setup, job.size, job.rank);
                    break;
                }
                case window_setup_tag:
                    serve_window_files(bytes);
                    break;
                case task_tag:
                    for (const std::string_view task : batch_entries(bytes)) {
                        counter->submit(decode_task(task));
                    }
                    break;
                case piece_tag:
                    take_piece_batch(bytes, owned);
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
