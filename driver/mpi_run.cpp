#include "driver/mpi_run.hpp"

#include <mpi.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <list>
#include <mutex>
#include <new>
#include <optional>

#include "common/console.hpp"
#include "driver/file_processing.hpp"
#include "driver/pair_shares.hpp"
#include "driver/rank_messages.hpp"
#include "driver/work_pool.hpp"

namespace dislocorr {
namespace {

enum message_tag : int {
    setup_tag = 1,     // rank 0 to a worker: job_setup
    task_tag = 2,      // rank 0 to a worker: file_task
    stop_tag = 3,      // rank 0 to a worker: no more tasks, leave the job
    result_tag = 4,    // a worker to rank 0: task_result
    finished_tag = 5,  // a worker to rank 0: every result sent, leaving the job
};

// Tasks a rank holds per thread: each thread has the next one ready while rank 0 is busy with
// the console, so no rank waits for rank 0 between files.
constexpr int tasks_per_thread = 2;

// How often a rank whose threads are counting looks for messages.
constexpr std::chrono::microseconds message_poll_interval{200};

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

// Reads and counts one task as the single-process run counts the file; running out of memory is
// reported to rank 0, which ends the run at that file's turn.
task_result count_task(const file_task& task, std::string_view invocation_name,
                       const mesh_geometry& geometry, const read_options& reading) {
    task_result result;
    result.file_index = task.file_index;
    result.share = task.share;
    try {
        if (task.share_count == 1) {
            result.outcome =
                process_configuration_file(task.name, invocation_name, geometry, reading);
        } else {
            read_outcome read =
                read_loaded_file(load_file(task.name.c_str()), task.name, invocation_name, reading);
            if (read.outcome.readable) {
                result.share_counts =
                    count_configuration_share(read.columns, task.share, task.share_count, geometry);
            }
            result.outcome = std::move(read.outcome);
        }
    } catch (const std::bad_alloc&) {
        result = task_result{};
        result.file_index = task.file_index;
        result.share = task.share;
        result.out_of_memory = true;
    }
    return result;
}

// The threads of one rank counting the tasks it holds, earlier files first; the rank's main
// thread, the only one that calls MPI, collects what they finish.
class rank_counter {
  public:
    rank_counter(int threads, std::string_view invocation_name, const mesh_geometry& geometry,
                 const read_options& reading)
        : threads_(threads),
          invocation_name_(invocation_name),
          geometry_(geometry),
          reading_(reading),
          pool_(threads) {}

    int threads() const { return threads_; }
    int held() const { return held_; }

    void submit(file_task task) {
        ++held_;
        pool_.submit(task.file_index, [this, task = std::move(task)] {
            task_result result = count_task(task, invocation_name_, geometry_, reading_);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                finished_.push_back(std::move(result));
            }
            finished_ready_.notify_one();
        });
    }

    std::optional<task_result> take_finished() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (finished_.empty()) return std::nullopt;
        task_result result = std::move(finished_.front());
        finished_.pop_front();
        --held_;
        return result;
    }

    void wait_for_finished(std::chrono::microseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_ready_.wait_for(lock, timeout, [&] { return !finished_.empty(); });
    }

  private:
    int threads_;
    std::string invocation_name_;
    mesh_geometry geometry_;
    read_options reading_;
    int held_ = 0;  // submitted and not yet taken; main thread only
    std::mutex mutex_;
    std::condition_variable finished_ready_;
    std::list<task_result> finished_;
    work_pool pool_;  // last: its threads stop before the members they use go
};

// The thread count of this rank for a --threads value (0: every hardware thread it may use).
int rank_threads(int requested) {
    constexpr int most_threads = 256;
    return std::min(requested == 0 ? available_hardware_threads() : requested, most_threads);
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
// into equal shares of its pairs, at most one per thread of the job, so that a few large files,
// or one much larger than the rest, keep every rank busy. Each share reads the file again.
std::vector<planned_task> plan_tasks(const std::vector<std::string>& files, int slots) {
    std::vector<double> cost(files.size(), 0.0);
    double total_cost = 0.0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(files[i], error);
        if (error) continue;
        cost[i] = static_cast<double>(size) * static_cast<double>(size);
        total_cost += cost[i];
    }
    const double share_cost = total_cost / (4.0 * slots);
    const double smallest_split_cost =
        static_cast<double>(smallest_split_file_bytes) * smallest_split_file_bytes;
    std::vector<planned_task> plan;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::uint32_t shares = 1;
        if (cost[i] > share_cost && cost[i] >= smallest_split_cost) {
            shares = static_cast<std::uint32_t>(
                std::min(static_cast<double>(slots), std::ceil(cost[i] / share_cost)));
        }
        for (std::uint32_t share = 0; share < shares; ++share) plan.push_back({i, share, shares});
    }
    return plan;
}

// A file between its dealing and its report: the shares that have come back, summed.
struct pending_file {
    std::uint32_t shares_expected = 1;
    std::uint32_t shares_received = 0;
    bool out_of_memory = false;
    std::optional<file_outcome> outcome;
    configuration_histograms share_sum;
};

class file_dealer {
  public:
    file_dealer(const std::vector<std::string>& files, std::string_view invocation_name,
                const mesh_geometry& geometry, run_maps& maps, rank_counter& own_threads)
        : files_(files),
          invocation_name_(invocation_name),
          geometry_(geometry),
          maps_(maps),
          own_threads_(own_threads),
          window_(tasks_per_thread * own_threads.threads()),
          plan_(plan_tasks(files, job.size * own_threads.threads())),
          pending_(files.size()),
          outstanding_(static_cast<std::size_t>(job.size), 0) {
        for (const planned_task& task : plan_) {
            pending_[task.file].shares_expected = task.share_count;
        }
        const double outcome_bytes =
            24.0 * static_cast<double>(geometry.N_x) * static_cast<double>(geometry.N_y);
        ahead_files_ = std::max<std::uint64_t>(
            static_cast<std::uint64_t>(2 * window_ * job.size),
            static_cast<std::uint64_t>(std::min(reorder_budget_bytes / outcome_bytes, 1e9)));
    }

    int run() {
        deal();
        while (next_report_ < files_.size()) {
            bool progress = false;
            int waiting = 1;
            while (waiting != 0) {
                MPI_Status status;
                MPI_Iprobe(MPI_ANY_SOURCE, result_tag, MPI_COMM_WORLD, &waiting, &status);
                if (waiting != 0) {
                    take_result(status);
                    progress = true;
                }
            }
            while (std::optional<task_result> result = own_threads_.take_finished()) {
                store(std::move(*result));
                progress = true;
            }
            if (!progress) {
                if (own_threads_.held() > 0) {
                    own_threads_.wait_for_finished(message_poll_interval);
                    continue;
                }
                // Every task dealt is on another rank: wait for one to come back.
                MPI_Status status;
                MPI_Probe(MPI_ANY_SOURCE, result_tag, MPI_COMM_WORLD, &status);
                take_result(status);
            }
            report_completed_files();
            deal();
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

    // Fills every rank's window, the other ranks first so that they never wait on rank 0.
    void deal() {
        for (int worker = 1; worker < job.size; ++worker) {
            int& held = outstanding_[static_cast<std::size_t>(worker)];
            while (held < window_ && can_deal()) {
                send_bytes(encode_task(task_for(plan_[next_task_++])), worker, task_tag);
                ++held;
            }
        }
        while (own_threads_.held() < window_ && can_deal()) {
            own_threads_.submit(task_for(plan_[next_task_++]));
        }
    }

    void take_result(const MPI_Status& status) {
        store(decode_result(receive_probed(status)));
        --outstanding_[static_cast<std::size_t>(status.MPI_SOURCE)];
    }

    void store(task_result&& result) {
        pending_file& file = pending_[result.file_index];
        ++file.shares_received;
        if (result.out_of_memory) {
            file.out_of_memory = true;
            return;
        }
        if (!file.outcome) file.outcome = std::move(result.outcome);
        if (file.shares_expected == 1) return;
        if (file.share_sum.pp.counts.empty()) {
            file.share_sum = std::move(result.share_counts);
        } else {
            add_share(file.share_sum, result.share_counts);
        }
    }

    // The files whose every share is back, in file order, as the single-process loop reports
    // them: the console text, then the estimates added to the maps.
    void report_completed_files() {
        while (next_report_ < files_.size()) {
            pending_file& file = pending_[next_report_];
            if (file.shares_received < file.shares_expected) break;
            // The single-process run would have run out of memory counting this file.
            if (file.out_of_memory) throw std::bad_alloc();
            if (file.shares_expected > 1 && file.outcome->readable) {
                file.outcome->estimates =
                    estimate_configuration(file.share_sum, geometry_.cell_count);
            }
            if (report_file_outcome(*file.outcome, files_[next_report_], next_report_ + 1,
                                    files_.size(), invocation_name_, maps_)) {
                ++valid_file_count_;
            }
            file = pending_file{};
            ++next_report_;
        }
    }

    const std::vector<std::string>& files_;
    std::string_view invocation_name_;
    const mesh_geometry& geometry_;
    run_maps& maps_;
    rank_counter& own_threads_;
    int window_;  // tasks each rank holds at most
    std::vector<planned_task> plan_;
    std::vector<pending_file> pending_;
    std::vector<int> outstanding_;  // tasks dealt to each other rank and not yet back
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
                             const read_options& reading, run_maps& maps, int requested_threads) {
    const std::string setup =
        encode_setup({geometry, requested_threads, std::string(invocation_name), reading});
    for (int worker = 1; worker < job.size; ++worker) send_bytes(setup, worker, setup_tag);
    int valid_file_count = 0;
    {
        rank_counter own_threads(rank_threads(requested_threads), invocation_name, geometry,
                                 reading);
        valid_file_count = file_dealer(files, invocation_name, geometry, maps, own_threads).run();
    }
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
    std::optional<rank_counter> counter;
    std::optional<job_setup> setup;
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
                setup = decode_setup(bytes);
                counter.emplace(rank_threads(setup->threads), setup->invocation_name,
                                setup->geometry, setup->reading);
            }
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
