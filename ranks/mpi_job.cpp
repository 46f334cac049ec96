#include "ranks/mpi_job.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <optional>
#include <string>
#include <utility>

#include "common/console.hpp"
#include "ranks/mpi_run.hpp"

namespace dislocorr {
namespace {

bool started_by_launcher() {
    // mpirun sets the first two, PMIx and PMI-2 launchers (srun --mpi=...) the others.
    for (const char* variable : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_FD"}) {
        if (std::getenv(variable) != nullptr) return true;
    }
    return false;
}

void sleep_microseconds(long microseconds) {
    const timespec pause{microseconds / 1000000, (microseconds % 1000000) * 1000};
    nanosleep(&pause, nullptr);
}

// mpirun forwards rank 0's standard output (a pseudo-terminal) and standard error (a pipe) as
// two channels of its event loop, so bytes written to one just after the other can overtake
// them. Before bytes go to the other stream, wait until the launcher has taken everything from
// the previous one: a pipe tells how much is unread; a terminal does not, so give it time.
void wait_for_forwarded_stream(int previous_fd, int /*next_fd*/) {
    int unread = 0;
    for (int polls = 0; polls < 20000; ++polls) {
        if (ioctl(previous_fd, FIONREAD, &unread) != 0 || unread == 0) break;
        sleep_microseconds(100);
    }
    sleep_microseconds(isatty(previous_fd) != 0 ? 10000 : 1000);
}

// Runs on every exit of rank 0, the early ones (usage, fatal errors, out of memory) included.
void leave_job_at_exit() {
    flush_out();
    leave_job();
}

}  // namespace

job_state& mpi_job() {
    static job_state job;
    return job;
}

namespace {

struct pending_send {
    std::string bytes;
    MPI_Request request = MPI_REQUEST_NULL;
};

// Never destroyed: rank 0 leaves the job from an exit handler, after the destructors of the
// statics made since the handler was registered have run.
std::list<pending_send>& pending_sends() {
    static auto* sends = new std::list<pending_send>;
    return *sends;
}

}  // namespace

void send_bytes(const std::string& bytes, int destination, int tag) {
    MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, destination, tag,
             MPI_COMM_WORLD);
}

std::string receive_probed(const MPI_Status& status) {
    int size = 0;
    MPI_Get_count(&status, MPI_BYTE, &size);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    MPI_Recv(bytes.data(), size, MPI_BYTE, status.MPI_SOURCE, status.MPI_TAG, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
    return bytes;
}

void send_later(std::string bytes, int destination, int tag) {
    pending_send& send = pending_sends().emplace_back(pending_send{std::move(bytes)});
    MPI_Isend(send.bytes.data(), static_cast<int>(send.bytes.size()), MPI_BYTE, destination, tag,
              MPI_COMM_WORLD, &send.request);
}

bool sends_pending() {
    std::erase_if(pending_sends(), [](pending_send& send) {
        int done = 0;
        MPI_Test(&send.request, &done, MPI_STATUS_IGNORE);
        return done != 0;
    });
    return !pending_sends().empty();
}

namespace {

// Takes and drops one message if there is one, and returns its tag; waits for one only when this
// rank has no send of its own to complete, else polls.
std::optional<int> drop_next_message() {
    MPI_Status status;
    if (!sends_pending()) {
        MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
    } else {
        int arrived = 0;
        MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &arrived, &status);
        if (arrived == 0) {
            sleep_microseconds(100);
            return std::nullopt;
        }
    }
    receive_probed(status);
    return status.MPI_TAG;
}

}  // namespace

void release_workers() {
    job_state& job = mpi_job();
    if (!job.active || job.rank != 0 || job.workers_released) return;
    job.workers_released = true;
    for (int worker = 1; worker < job.size; ++worker) {
        MPI_Send(nullptr, 0, MPI_BYTE, worker, stop_tag, MPI_COMM_WORLD);
    }
    int finished = 0;
    while (finished < job.size - 1 || sends_pending()) {
        if (finished == job.size - 1) {
            // Only rank 0's own sends are left, to workers that take and drop them.
            sleep_microseconds(100);
            continue;
        }
        if (drop_next_message() == finished_tag) ++finished;
    }
    for (int worker = 1; worker < job.size; ++worker) {
        MPI_Send(nullptr, 0, MPI_BYTE, worker, leave_tag, MPI_COMM_WORLD);
    }
}

void drain_until_leave() {
    bool finished_sent = false;
    while (true) {
        if (!finished_sent && !sends_pending()) {
            MPI_Send(nullptr, 0, MPI_BYTE, 0, finished_tag, MPI_COMM_WORLD);
            finished_sent = true;
        }
        if (drop_next_message() == leave_tag) return;
    }
}

void leave_job() {
    release_workers();
    job_state& job = mpi_job();
    if (job.active && !job.finalized) {
        job.finalized = true;
        MPI_Finalize();
    }
}

void start_mpi_job(int& argc, char**& argv) {
    if (!started_by_launcher()) return;
    job_state& job = mpi_job();
    int provided = 0;
    // Threads inside a rank count pairs; only the main thread calls MPI.
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    job.active = true;
    MPI_Comm_rank(MPI_COMM_WORLD, &job.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &job.size);
    if (job.rank == 0) {
        // Flushed only where the run flushes, as into a pipe, whatever the launcher gives us.
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        set_stream_switch_hook(wait_for_forwarded_stream);
        std::atexit(leave_job_at_exit);
    }
}

bool is_mpi_worker() {
    const job_state& job = mpi_job();
    return job.active && job.rank != 0;
}

}  // namespace dislocorr
