// Rank 0's side of a run over the ranks: the tasks of the plan dealt to every rank, itself
// included, as each has room, and the files reported strictly in file order.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>

#include "correlation/estimate.hpp"
#include "correlation/pair_shares.hpp"
#include "driver/file_processing.hpp"
#include "driver/mpi_job.hpp"
#include "driver/mpi_run.hpp"
#include "driver/rank_counter.hpp"
#include "driver/rank_messages.hpp"
#include "driver/task_plan.hpp"
#include "driver/work_pool.hpp"

namespace dislocorr {
namespace {

// Tasks a rank holds per thread: each thread has the next one ready while rank 0 is busy with
// the console, so no rank waits for rank 0 between files.
constexpr int tasks_per_thread = 2;

// How often rank 0, while its own threads are counting, looks for results of the other ranks.
constexpr std::chrono::microseconds message_poll_interval{200};

// Completed outcomes rank 0 may hold while an earlier file is still being counted.
constexpr double reorder_budget_bytes = 256.0 * 1024 * 1024;

// The bytes of one file's three maps or histograms, as a message carries them.
double outcome_bytes(const mesh_geometry& geometry) {
    return 24.0 * static_cast<double>(geometry.N_x) * static_cast<double>(geometry.N_y);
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
                const mesh_geometry& geometry, per_kind<cell_map>& sums, rank_counter& own_threads,
                console_sink& console)
        : files_(files),
          invocation_name_(invocation_name),
          sums_(sums),
          console_(console),
          own_threads_(own_threads),
          ranks_(mpi_job().size),
          window_(tasks_per_thread * own_threads.threads()),
          plan_(plan_tasks(file_sizes(files), ranks_ * own_threads.threads())),
          pending_(files.size()),
          outstanding_(static_cast<std::size_t>(ranks_), 0) {
        for (const planned_task& task : plan_) {
            pending_[task.file].shares_expected = task.share_count;
        }
        ahead_files_ =
            std::max<std::uint64_t>(static_cast<std::uint64_t>(2 * window_ * ranks_),
                                    static_cast<std::uint64_t>(std::min(
                                        reorder_budget_bytes / outcome_bytes(geometry), 1e9)));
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
        for (int worker = 1; worker < ranks_; ++worker) {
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
        // A share of a file that could not be read carries no histograms.
        if (file.share_sum.counts[pair_kind::pp].counts.empty()) {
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
                file.outcome->estimates = estimate_configuration(file.share_sum);
            }
            if (report_file_outcome(*file.outcome, files_[next_report_], next_report_ + 1,
                                    files_.size(), invocation_name_, sums_, console_)) {
                ++valid_file_count_;
            }
            file = pending_file{};
            ++next_report_;
        }
    }

    const std::vector<std::string>& files_;
    std::string_view invocation_name_;
    per_kind<cell_map>& sums_;
    console_sink& console_;
    rank_counter& own_threads_;
    int ranks_;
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
    return outcome_bytes(geometry) < static_cast<double>(std::numeric_limits<int>::max() / 2);
}

}  // namespace

bool share_files_with_ranks(const mesh_geometry& geometry) {
    const job_state& job = mpi_job();
    if (!job.active || job.rank != 0 || job.size == 1) return false;
    if (histograms_fit_one_message(geometry)) return true;
    release_workers();
    return false;
}

int process_files_over_ranks(const std::vector<std::string>& files,
                             std::string_view invocation_name, const mesh_geometry& geometry,
                             per_kind<cell_map>& sums, int requested_threads,
                             console_sink& console) {
    const std::string setup =
        encode_setup({geometry, requested_threads, std::string(invocation_name)});
    for (int worker = 1; worker < mpi_job().size; ++worker) send_bytes(setup, worker, setup_tag);
    int valid_file_count = 0;
    {
        rank_counter own_threads(worker_threads(requested_threads), invocation_name, geometry);
        valid_file_count =
            file_dealer(files, invocation_name, geometry, sums, own_threads, console).run();
    }
    // The workers leave before rank 0 writes the result files, so an error there ends a job of
    // one process with rank 0's own message and status.
    leave_job();
    return valid_file_count;
}

}  // namespace dislocorr
