#include "driver/mpi_run.hpp"

#include <mpi.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <list>
#include <new>
#include <optional>

#include "common/console.hpp"
#include "driver/file_processing.hpp"
#include "driver/pair_rows.hpp"
#include "driver/rank_messages.hpp"

namespace dislocorr {
namespace {

enum message_tag : int {
    setup_tag = 1,     // rank 0 to a worker: job_setup
    task_tag = 2,      // rank 0 to a worker: file_task
    stop_tag = 3,      // rank 0 to a worker: no more tasks, leave the job
    result_tag = 4,    // a worker to rank 0: task_result
    finished_tag = 5,  // a worker to rank 0: every result sent, leaving the job
};

// Tasks a worker holds at once: it counts the next one while rank 0 is busy with its own share
// or with the console, so no rank waits for rank 0 between files.
constexpr int worker_window = 3;

// Files smaller than this are never split: reading them again on every rank would cost more
// than their pairs.
constexpr std::uintmax_t smallest_split_file_bytes = 16 * 1024;

// Completed outcomes rank 0 may hold while an earlier file is still being counted.
constexpr double reorder_budget_bytes = 256.0 * 1024 * 1024;

struct job_state {
    bool active = false;  // MPI initialised
    bool finalized = false;
    bool workers_released = false;
    int rank = 0;
    int size = 1;
};
job_state job;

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
    sleep_microseconds(isatty(previous_fd) ? 10000 : 1000);
}

void send_bytes(const std::string& bytes, int destination, int tag) {
    MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, destination, tag,
             MPI_COMM_WORLD);
}

// Receives the message that status describes (from MPI_Probe).
std::string receive_probed(const MPI_Status& status) {
    int size = 0;
    MPI_Get_count(&status, MPI_BYTE, &size);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    MPI_Recv(bytes.data(), size, MPI_BYTE, status.MPI_SOURCE, status.MPI_TAG, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
    return bytes;
}

// Reads and counts one task exactly as the single-process run counts the whole file; running
// out of memory is reported to rank 0, which ends the run at that file's turn.
task_result count_task(const file_task& task, std::string_view invocation_name,
                       const mesh_geometry& geometry) {
    task_result result;
    result.file_index = task.file_index;
    result.share = task.share;
    try {
        if (task.share_count == 1) {
            result.outcome = process_configuration_file(task.name, invocation_name, geometry);
        } else {
            const std::optional<configuration> lists =
                read_configuration_file(task.name, invocation_name, result.outcome);
            if (lists) {
                result.outcome.histograms = count_configuration_pair_share(
                    lists->plus[0], lists->minus[0], task.share, task.share_count, geometry);
            }
        }
    } catch (const std::bad_alloc&) {
        result.outcome = file_outcome{};
        result.out_of_memory = true;
    }
    return result;
}

// Every worker gets the stop message; results still on their way are taken and dropped, so no
// worker is left waiting in a send. Returns when every worker has left.
void release_workers() {
    if (!job.active || job.rank != 0 || job.workers_released) return;
    job.workers_released = true;
    for (int worker = 1; worker < job.size; ++worker) {
        MPI_Send(nullptr, 0, MPI_BYTE, worker, stop_tag, MPI_COMM_WORLD);
    }
    int finished = 0;
    while (finished < job.size - 1) {
        MPI_Status status;
        MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
        receive_probed(status);
        if (status.MPI_TAG == finished_tag) ++finished;
    }
}

void leave_job() {
    release_workers();
    if (job.active && !job.finalized) {
        job.finalized = true;
        MPI_Finalize();
    }
}

// Runs on every exit of rank 0, the early ones (usage, fatal errors, out of memory) included.
void leave_job_at_exit() {
    flush_out();
    leave_job();
}

// One planned task of the run: file `file`, share `share` of `share_count`.
struct planned_task {
    std::uint64_t file;
    std::uint32_t share;
    std::uint32_t share_count;
};

// A file whose pair count (taken as its size squared) is a large part of the whole run is split
// into equal shares of its pairs, at most one per rank, so that a few large files, or one much
// larger than the rest, keep every rank busy.
std::vector<planned_task> plan_tasks(const std::vector<std::string>& files, int ranks) {
    std::vector<double> cost(files.size(), 0.0);
    double total_cost = 0.0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(files[i], error);
        if (error) continue;
        cost[i] = static_cast<double>(size) * static_cast<double>(size);
        total_cost += cost[i];
    }
    const double share_cost = total_cost / (4.0 * ranks);
    const double smallest_split_cost =
        static_cast<double>(smallest_split_file_bytes) * smallest_split_file_bytes;
    std::vector<planned_task> plan;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::uint32_t shares = 1;
        if (cost[i] > share_cost && cost[i] >= smallest_split_cost) {
            shares = static_cast<std::uint32_t>(
                std::min(static_cast<double>(ranks), std::ceil(cost[i] / share_cost)));
        }
        for (std::uint32_t share = 0; share < shares; ++share) plan.push_back({i, share, shares});
    }
    return plan;
}

void add_counts(pair_histogram& sum, const pair_histogram& share) {
    if (sum.counts.size() != share.counts.size()) return;
    for (std::size_t k = 0; k < sum.counts.size(); ++k) sum.counts[k] += share.counts[k];
}

// A file between its dealing and its report: the shares that have come back, summed.
struct pending_file {
    std::uint32_t shares_expected = 1;
    std::uint32_t shares_received = 0;
    bool out_of_memory = false;
    std::optional<file_outcome> outcome;
};

class file_dealer {
  public:
    file_dealer(const std::vector<std::string>& files, std::string_view invocation_name,
                const mesh_geometry& geometry, run_maps& maps)
        : files_(files),
          invocation_name_(invocation_name),
          geometry_(geometry),
          maps_(maps),
          plan_(plan_tasks(files, job.size)),
          pending_(files.size()),
          outstanding_(static_cast<std::size_t>(job.size), 0) {
        for (const planned_task& task : plan_)
            pending_[task.file].shares_expected = task.share_count;
        const double outcome_bytes =
            24.0 * static_cast<double>(geometry.N_x) * static_cast<double>(geometry.N_y);
        ahead_files_ = std::max<std::uint64_t>(
            static_cast<std::uint64_t>(2 * worker_window * job.size),
            static_cast<std::uint64_t>(std::min(reorder_budget_bytes / outcome_bytes, 1e9)));
    }

    int run() {
        top_up_all();
        while (next_report_ < files_.size()) {
            int waiting = 0;
            MPI_Status status;
            MPI_Iprobe(MPI_ANY_SOURCE, result_tag, MPI_COMM_WORLD, &waiting, &status);
            if (waiting != 0) {
                take_result(status);
            } else if (can_deal()) {
                // Nothing came back: rank 0 counts a task of its own.
                const planned_task task = plan_[next_task_++];
                store(count_task(task_for(task), invocation_name_, geometry_));
            } else {
                MPI_Probe(MPI_ANY_SOURCE, result_tag, MPI_COMM_WORLD, &status);
                take_result(status);
            }
            report_completed_files();
        }
        return valid_file_count_;
    }

  private:
    file_task task_for(const planned_task& task) const {
        return {task.file, task.share, task.share_count, files_[task.file]};
    }

    bool can_deal() const {
        return next_task_ < plan_.size() && plan_[next_task_].file < next_report_ + ahead_files_;
    }

    void top_up(int worker) {
        int& held = outstanding_[static_cast<std::size_t>(worker)];
        while (held < worker_window && can_deal()) {
            send_bytes(encode_task(task_for(plan_[next_task_++])), worker, task_tag);
            ++held;
        }
    }

    void top_up_all() {
        for (int worker = 1; worker < job.size; ++worker) top_up(worker);
    }

    void take_result(const MPI_Status& status) {
        store(decode_result(receive_probed(status)));
        --outstanding_[static_cast<std::size_t>(status.MPI_SOURCE)];
        top_up(status.MPI_SOURCE);
    }

    void store(task_result&& result) {
        pending_file& file = pending_[result.file_index];
        ++file.shares_received;
        if (result.out_of_memory) {
            file.out_of_memory = true;
        } else if (!file.outcome) {
            file.outcome = std::move(result.outcome);
        } else {
            configuration_histograms& sum = file.outcome->histograms;
            add_counts(sum.pp, result.outcome.histograms.pp);
            add_counts(sum.pm, result.outcome.histograms.pm);
            add_counts(sum.mm, result.outcome.histograms.mm);
        }
    }

    // The files whose every share is back, in file order, as the single-process loop reports
    // them: the console text, then the estimates added to the maps.
    void report_completed_files() {
        const std::size_t before = next_report_;
        while (next_report_ < files_.size()) {
            pending_file& file = pending_[next_report_];
            if (file.shares_received < file.shares_expected) break;
            // The single-process run would have run out of memory counting this file.
            if (file.out_of_memory) throw std::bad_alloc();
            if (report_file_outcome(*file.outcome, files_[next_report_], next_report_ + 1,
                                    files_.size(), invocation_name_, geometry_.cell_count, maps_)) {
                ++valid_file_count_;
            }
            file.outcome.reset();
            ++next_report_;
        }
        if (next_report_ != before) top_up_all();
    }

    const std::vector<std::string>& files_;
    std::string_view invocation_name_;
    const mesh_geometry& geometry_;
    run_maps& maps_;
    std::vector<planned_task> plan_;
    std::vector<pending_file> pending_;
    std::vector<int> outstanding_;  // tasks dealt to each rank and not yet back
    std::uint64_t ahead_files_ = 0;
    std::size_t next_task_ = 0;
    std::size_t next_report_ = 0;
    int valid_file_count_ = 0;
};

// Sends larger than an int count of bytes are beyond one MPI message.
bool histograms_fit_one_message(const mesh_geometry& geometry) {
    const double bytes =
        24.0 * static_cast<double>(geometry.N_x) * static_cast<double>(geometry.N_y);
    return bytes < static_cast<double>(std::numeric_limits<int>::max() / 2);
}

}  // namespace

void start_mpi_job(int& argc, char**& argv) {
    if (!started_by_launcher()) return;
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
    return job.active && job.rank != 0;
}

bool share_files_with_ranks(const mesh_geometry& geometry) {
    if (!job.active || job.rank != 0 || job.size == 1) return false;
    if (histograms_fit_one_message(geometry)) return true;
    release_workers();
    return false;
}

int process_files_over_ranks(const std::vector<std::string>& files,
                             std::string_view invocation_name, const mesh_geometry& geometry,
                             int threads, run_maps& maps) {
    const std::string setup = encode_setup({geometry, threads, std::string(invocation_name)});
    for (int worker = 1; worker < job.size; ++worker) send_bytes(setup, worker, setup_tag);
    const int valid_file_count = file_dealer(files, invocation_name, geometry, maps).run();
    // The workers leave before rank 0 writes the result files, so an error there ends a job of
    // one process with rank 0's own message and status.
    leave_job();
    return valid_file_count;
}

int serve_mpi_worker() {
    struct pending_send {
        std::string bytes;
        MPI_Request request = MPI_REQUEST_NULL;
    };
    std::list<pending_send> sends;  // results on their way, kept alive until sent
    std::list<file_task> tasks;
    job_setup setup;
    bool stopping = false;
    while (!stopping) {
        // Take in everything rank 0 has sent; wait for it only when there is nothing to count.
        while (!stopping) {
            MPI_Status status;
            int arrived = 0;
            if (tasks.empty()) {
                MPI_Probe(0, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
                arrived = 1;
            } else {
                MPI_Iprobe(0, MPI_ANY_TAG, MPI_COMM_WORLD, &arrived, &status);
            }
            if (arrived == 0) break;
            const std::string bytes = receive_probed(status);
            if (status.MPI_TAG == setup_tag) setup = decode_setup(bytes);
            if (status.MPI_TAG == task_tag) tasks.push_back(decode_task(bytes));
            if (status.MPI_TAG == stop_tag) stopping = true;
        }
        if (stopping) break;

        const task_result result = count_task(tasks.front(), setup.invocation_name, setup.geometry);
        tasks.pop_front();
        pending_send& send = sends.emplace_back(pending_send{encode_result(result)});
        MPI_Isend(send.bytes.data(), static_cast<int>(send.bytes.size()), MPI_BYTE, 0, result_tag,
                  MPI_COMM_WORLD, &send.request);
        std::erase_if(sends, [](pending_send& s) {
            int done = 0;
            MPI_Test(&s.request, &done, MPI_STATUS_IGNORE);
            return done != 0;
        });
    }
    for (pending_send& send : sends) MPI_Wait(&send.request, MPI_STATUS_IGNORE);
    MPI_Send(nullptr, 0, MPI_BYTE, 0, finished_tag, MPI_COMM_WORLD);
    MPI_Finalize();
    return 0;
}

}  // namespace dislocorr
