// A rank other than 0: it counts the tasks rank 0 deals it on its own threads and sends each
// result back as soon as it is done, until rank 0 tells it to stop.
#include <chrono>
#include <list>
#include <optional>
#include <string>

#include "ranks/mpi_job.hpp"
#include "ranks/mpi_run.hpp"
#include "ranks/rank_counter.hpp"
#include "ranks/rank_messages.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {
namespace {

// How often a rank whose threads are counting looks for messages from rank 0.
constexpr std::chrono::microseconds message_poll_interval{200};

}  // namespace

int serve_mpi_worker() {
    struct pending_send {
        std::string bytes;
        MPI_Request request = MPI_REQUEST_NULL;
    };
    std::list<pending_send> sends;  // results on their way, kept alive until sent
    std::optional<rank_counter> counter;
    bool stopping = false;
    while (!stopping) {
        bool progress = false;
        while (counter) {
            std::optional<task_result> result = counter->take_finished();
            if (!result) break;
            pending_send& send = sends.emplace_back(pending_send{encode_result(*result)});
            MPI_Isend(send.bytes.data(), static_cast<int>(send.bytes.size()), MPI_BYTE, 0,
                      result_tag, MPI_COMM_WORLD, &send.request);
            progress = true;
        }
        std::erase_if(sends, [](pending_send& s) {
            int done = 0;
            MPI_Test(&s.request, &done, MPI_STATUS_IGNORE);
            return done != 0;
        });

        // Wait for rank 0 only when nothing is being counted here.
        MPI_Status status;
        int arrived = 0;
        if (!counter || counter->held() == 0) {
            MPI_Probe(0, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
            arrived = 1;
        } else {
            MPI_Iprobe(0, MPI_ANY_TAG, MPI_COMM_WORLD, &arrived, &status);
        }
        if (arrived != 0) {
            const std::string bytes = receive_probed(status);
            if (status.MPI_TAG == setup_tag) {
                const job_setup setup = decode_setup(bytes);
                counter.emplace(worker_threads(setup.threads), setup.invocation_name,
                                setup.geometry, setup.reading, true);
            }
            if (status.MPI_TAG == window_setup_tag) serve_window_files(bytes);
            if (status.MPI_TAG == task_tag) counter->submit(decode_task(bytes));
            if (status.MPI_TAG == stop_tag) stopping = true;
        } else if (!progress) {
            counter->wait_for_finished(message_poll_interval);
        }
    }
    // Tasks not yet started are dropped; those running end before the threads are joined.
    counter.reset();
    for (pending_send& send : sends) MPI_Wait(&send.request, MPI_STATUS_IGNORE);
    MPI_Send(nullptr, 0, MPI_BYTE, 0, finished_tag, MPI_COMM_WORLD);
    MPI_Finalize();
    return 0;
}

}  // namespace dislocorr
