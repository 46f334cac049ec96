// Rank 0's dealing: the tasks of the plan dealt to every rank, itself included, as each has
// room, and the files reported strictly in file order.
#include "ranks/file_dealer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/failure_seam.hpp"
#include "config/configuration.hpp"
#include "correlation/estimate.hpp"
#include "counting/pair_shares.hpp"
#include "ranks/message_bytes.hpp"
#include "ranks/owned_sums.hpp"
#include "ranks/rank_messages.hpp"
#include "ranks/rank_zero_sums.hpp"
#include "ranks/task_plan.hpp"
#include "snapshot/file_ledger.hpp"
#include "statistics/run_statistics.hpp"

namespace dislocorr {
namespace {

// Tasks a rank holds per thread at most: each thread has the next ones ready while rank 0 is busy
// with the console or waits on its own threads (up to message_poll_interval), and while the
// rank's results wait in its outbox, so no rank waits for rank 0 between files. With two, the
// workers of a run of 20,000 small files stood idle for most of it; past eight, files wait longer
// in the queues of other ranks for their turn.
constexpr int tasks_per_thread = 8;

// How often rank 0, while its own threads are counting, looks for results of the other ranks.
constexpr std::chrono::microseconds message_poll_interval{200};

// Completed outcomes rank 0 may hold while an earlier file is still being counted.
constexpr double reorder_budget_bytes = 256.0 * 1024 * 1024;

// A task message larger than this is not sent (MPI counts the bytes of a message in an int):
// such a task (the bytes of a pipe of gigabytes, say) is counted on rank 0's own threads.
constexpr std::size_t largest_task_message = std::numeric_limits<int>::max() / 2;

// The threads that stamp the files before the run: every rank waits for the first tasks then,
// so rank 0 may take as many as the job counts on, up to its machine's.
int stamping_threads(int ranks, int threads) {
    const int job_threads = ranks * threads;
    const int machine = static_cast<int>(std::thread::hardware_concurrency());
    return machine > 0 ? std::min(job_threads, machine) : job_threads;
}

// The tasks a rank holds, and what they weigh.
struct rank_holding {
    int tasks = 0;
    double cost = 0.0;
};

// A file between its dealing and its report: the shares that have come back, summed.
struct pending_file {
    double task_cost = 0.0;  // of each of its tasks, as the dealing weighs them
    std::uint32_t shares_expected = 1;
    std::uint32_t shares_received = 0;
    bool out_of_memory = false;
    std::optional<file_outcome> outcome;
    configuration_histograms share_sum;
    std::string counts;  // without owned sums: a whole valid file's counts, for its estimates
};

class file_dealer {
  public:
    file_dealer(configuration_source& source, std::string_view invocation_name,
                const mesh_geometry& geometry, file_totals& totals, rank_counter& own_threads,
                rank_links& links, console_sink& console, bool owned_sums)
        : source_(source),
          files_(source.files()),
          invocation_name_(invocation_name),
          totals_(totals),
          console_(console),
          own_threads_(own_threads),
          links_(links),
          ranks_(links.rank_count()),
          window_(tasks_per_thread * own_threads.threads()),
          stamps_(stamp_files(source.files(), stamping_threads(ranks_, own_threads.threads()))),
          plan_(plan_tasks(stamps_, ranks_ * own_threads.threads())),
          pending_(source.files().size()),
          held_(static_cast<std::size_t>(ranks_)),
          piece_batches_(static_cast<std::size_t>(ranks_)),
          N_x_(geometry.x.N),
          N_y_(geometry.y.N),
          cells_(static_cast<std::size_t>(geometry.x.N) * static_cast<std::size_t>(geometry.y.N)),
          owned_sums_(owned_sums),
          // Without owned sums rank 0 adds every file and feeds the statistics: from three ranks
          // on its threads do that alone, and the other ranks count.
          counts_here_(owned_sums || ranks_ < 3) {
        if (totals.statistics != nullptr && !owned_sums_) {
            throw std::logic_error("dealt files feed the statistics' parts, not lanes");
        }
        if (!owned_sums_) {
            reported_sums_.emplace(totals.sums, totals.statistics_parts, own_threads.threads());
        }
        if (owned_sums_) {
            const cell_range own_cells = owned_cells(cells_, ranks_, 0);
            if (own_cells.size() > 0) own_sums_.emplace(cells_, own_cells, files_.size());
            for (int rank = 1; rank < ranks_; ++rank) {
                if (owned_cells(cells_, ranks_, rank).size() > 0) ++sums_awaited_;
            }
        }
        const std::vector<double> costs = task_costs(stamps_, plan_);
        for (std::size_t k = 0; k < plan_.size(); ++k) {
            pending_file& file = pending_[plan_[k].file];
            file.shares_expected = plan_[k].share_count;
            file.task_cost = costs[k];
            undealt_cost_ += costs[k];
        }
        // A rank's full window of tasks of the mean cost.
        full_budget_ = plan_.empty() ? 0.0
                                     : undealt_cost_ / static_cast<double>(plan_.size()) *
                                           static_cast<double>(window_);
        ahead_files_ =
            std::max<std::uint64_t>(static_cast<std::uint64_t>(2 * window_ * ranks_),
                                    static_cast<std::uint64_t>(std::min(
                                        reorder_budget_bytes / file_outcome_bytes(geometry), 1e9)));
    }

    int run() {
        deal();
        while (next_report_ < files_.size()) {
            bool progress = false;
            while (std::optional<rank_message> message = links_.poll_result()) {
                take_message(*message);
                progress = true;
            }
            while (std::optional<task_result> result = own_threads_.take_finished()) {
                own_held_cost_ -= pending_[result->file_index].task_cost;
                send_pieces(*result);
                store(std::move(*result));
                progress = true;
            }
            if (!progress && !first_file_to_report_is_complete()) {
                // The pieces gathered here go before the run waits, since their owners may wait
                // for them; the reports released so far are shown while the run waits.
                send_piece_batches();
                console_.show_out();
                if (own_threads_.held() > 0) {
                    own_threads_.wait_for_finished(message_poll_interval);
                    continue;
                }
                // Every task dealt is on another rank: wait for one to come back.
                take_message(links_.wait_result());
            }
            report_completed_files();
            deal();
        }
        if (owned_sums_) gather_sums();
        if (reported_sums_) reported_sums_->wait_until_added();
        return valid_file_count_;
    }

  private:
    bool can_deal() const {
        return next_task_ < plan_.size() && plan_[next_task_].file < next_report_ + ahead_files_;
    }

    // Whether a rank of `threads` threads holding `held` gets another task.
    // Every thread has a task; beyond that a rank holds up to its window of tasks, and of their
    // cost at most a full window's of the mean cost or, as the run nears its end, half its share
    // of what is left to deal, so that the last batches are small and every rank runs out of
    // work at about the same time.
    bool may_hold_more(const rank_holding& held, int threads) const {
        if (held.tasks >= window_) return false;
        if (held.tasks < threads) return true;
        const double budget =
            std::min(full_budget_, undealt_cost_ / (2.0 * static_cast<double>(ranks_)));
        return held.cost < budget;
    }

    // Fills every rank's window, the other ranks first so that they never wait on rank 0; each
    // rank's new tasks go in one message.
    void deal() {
        const int threads = own_threads_.threads();
        for (int worker = 1; worker < ranks_; ++worker) {
            const std::size_t w = static_cast<std::size_t>(worker);
            std::string batch;
            rank_holding& held = held_[w];
            while (may_hold_more(held, threads)) {
                std::optional<file_task> task = next_task();
                if (!task) break;
                const std::string bytes = encode_task(*task);
                const double cost = pending_[task->file_index].task_cost;
                if (bytes.size() > largest_task_message) {
                    own_held_cost_ += cost;
                    own_threads_.submit(std::move(*task));
                    continue;
                }
                if (batch.size() + bytes.size() > largest_task_message) {
                    links_.send_task(worker, batch);
                    batch.clear();
                }
                append_entry(batch, bytes);
                ++held.tasks;
                held.cost += cost;
            }
            if (!batch.empty()) links_.send_task(worker, batch);
        }
        while (counts_here_ && may_hold_more({own_threads_.held(), own_held_cost_}, threads)) {
            std::optional<file_task> task = next_task();
            if (!task) break;
            own_held_cost_ += pending_[task->file_index].task_cost;
            own_threads_.submit(std::move(*task));
        }
    }

    file_task task_of(const planned_task& planned) const {
        file_task task;
        task.file_index = planned.file;
        task.share = planned.share;
        task.share_count = planned.share_count;
        task.name = files_[planned.file];
        task.input = planned.input;
        return task;
    }

    // The next task to deal: a file that a worker left to rank 0 first, then the plan in order.
    // Rank 0 reads here, in file order, every file that the plan gives it to read.
    std::optional<file_task> next_task() {
        if (!returned_.empty()) {
            file_task task = std::move(returned_.front());
            returned_.pop_front();
            return task;
        }
        while (can_deal()) {
            const planned_task planned = plan_[next_task_];
            const std::uint64_t k = planned.file;
            undealt_cost_ = std::max(0.0, undealt_cost_ - pending_[k].task_cost);
            if (planned.input == task_input::named_file) {
                ++next_task_;
                file_task task = task_of(planned);
                task.stamp = stamps_[k];
                return task;
            }
            if (planned.input == task_input::contents) {
                ++next_task_;
                if (std::optional<file_task> task = task_with_contents(k)) return task;
                continue;
            }
            if (planned.share == 0 && !read_split_file(k)) {
                while (next_task_ < plan_.size() && plan_[next_task_].file == k) ++next_task_;
                continue;
            }
            ++next_task_;
            file_task task = task_of(planned);
            task.positions = split_positions_;
            if (planned.share + 1 == planned.share_count) split_positions_.reset();
            return task;
        }
        return std::nullopt;
    }

    // Every reading of a file on rank 0: pipes and split files in file order as the plan deals
    // them, files that a worker handed back as their results come.
    // Through the source, which holds the contents of a first file that is a pipe: the count
    // pass has read it already.
    // A read that fails leaves the file as one that cannot be opened.
    std::optional<file_contents> read_here(std::uint64_t k) {
        allocation_point();
        if (failure_point_fails(failure_site::read)) return std::nullopt;
        return source_.load(k);
    }

    // File k read here, its bytes dealt with the task. A file that cannot be opened, or whose
    // reading runs out of memory, has no task: it is complete, to be reported at its turn.
    std::optional<file_task> task_with_contents(std::uint64_t k) {
        std::optional<file_contents> contents;
        try {
            contents = read_here(k);
        } catch (const std::bad_alloc&) {
            complete_without_counting(k, {}, true);
            return std::nullopt;
        }
        if (!contents) {
            complete_without_counting(k, {}, false);
            return std::nullopt;
        }
        file_task task = task_of({k, 0, 1, task_input::contents});
        task.contents = std::move(contents);
        return task;
    }

    // Split file k read once, here: its outcome kept for the report, its positions for the
    // tasks of its shares. Returns whether there is anything to count.
    bool read_split_file(std::uint64_t k) {
        try {
            read_outcome read = source_.read(k, read_here(k), invocation_name_);
            if (!read.outcome.readable) {
                complete_without_counting(k, std::move(read.outcome), false);
                return false;
            }
            pending_[k].outcome = std::move(read.outcome);
            split_positions_ =
                std::make_shared<const configuration_columns>(std::move(read.columns));
            return true;
        } catch (const std::bad_alloc&) {
            complete_without_counting(k, {}, true);
            return false;
        }
    }

    void complete_without_counting(std::uint64_t k, file_outcome outcome, bool out_of_memory) {
        if (owned_sums_) {
            task_result left_out;
            left_out.pieces = left_out_pieces(k, cells_, ranks_);
            send_pieces(left_out);
        }
        pending_file& file = pending_[k];
        file.outcome = std::move(outcome);
        file.out_of_memory = out_of_memory;
        file.shares_received = file.shares_expected;
    }

    bool first_file_to_report_is_complete() const {
        const pending_file& file = pending_[next_report_];
        return file.shares_received >= file.shares_expected;
    }

    void take_message(const rank_message& message) {
        switch (message.kind) {
            case message_kind::result:
                take_result(message);
                break;
            case message_kind::piece:
                if (!own_sums_) throw std::runtime_error("rank piece for cells rank 0 lacks");
                for (const std::string_view piece : batch_entries(message.bytes)) {
                    own_sums_->take(std::string(piece));
                }
                break;
            case message_kind::sums:
                place_owned_sums(message.bytes, owned_cells(cells_, ranks_, message.source),
                                 totals_.sums);
                --sums_awaited_;
                break;
        }
    }

    // The pieces of a file or share counted here, or left out here, for their owners: rank 0's
    // own added at once, the others gathered into one batch per owner.
    void send_pieces(task_result& result) {
        for (std::size_t rank = 0; rank < result.pieces.size(); ++rank) {
            std::string& piece = result.pieces[rank];
            if (piece.empty()) continue;
            if (rank == 0) {
                own_sums_->take(std::move(piece));
            } else {
                append_entry(piece_batches_.at(rank), piece);
                ++batched_pieces_;
            }
        }
        result.pieces.clear();
        // Two pieces a thread make a batch, as in a rank's outbox.
        if (batched_pieces_ >= 2 * static_cast<std::size_t>(own_threads_.threads())) {
            send_piece_batches();
        }
    }

    void send_piece_batches() {
        for (std::size_t rank = 1; rank < piece_batches_.size(); ++rank) {
            if (piece_batches_[rank].empty()) continue;
            links_.send_piece(static_cast<int>(rank), std::move(piece_batches_[rank]));
            piece_batches_[rank].clear();
        }
        batched_pieces_ = 0;
    }

    // Once every file is reported: every owner's cells of the sums, rank 0's own among them.
    void gather_sums() {
        send_piece_batches();
        while (sums_awaited_ > 0 || (own_sums_ && !own_sums_->complete())) {
            take_message(links_.wait_result());
        }
        if (own_sums_) place_owned_sums(own_sums_->encode_sums(), own_sums_->range(), totals_.sums);
    }

    void take_result(const rank_message& message) {
        const std::size_t source = static_cast<std::size_t>(message.source);
        for (const std::string_view bytes : batch_entries(message.bytes)) {
            task_result result = decode_result(bytes);
            --held_[source].tasks;
            held_[source].cost -= pending_[result.file_index].task_cost;
            store(std::move(result));
        }
    }

    void store(task_result&& result) {
        allocation_point();
        if (result.not_read_here) {
            // The worker saw another file at the name, or none: the one rank 0 reads counts.
            if (std::optional<file_task> task = task_with_contents(result.file_index)) {
                returned_.push_back(std::move(*task));
            }
            return;
        }
        pending_file& file = pending_[result.file_index];
        ++file.shares_received;
        if (result.out_of_memory) {
            file.out_of_memory = true;
            return;
        }
        if (file.shares_expected == 1) {
            file.outcome = std::move(result.outcome);
            file.counts = std::move(result.counts);
            return;
        }
        // Owned sums: the owners sum the shares' counts.
        if (owned_sums_) return;
        if (file.share_sum.counts[pair_kind::pp].counts.empty()) {
            file.share_sum = std::move(result.share_counts);
        } else {
            add_share(file.share_sum, result.share_counts);
        }
    }

    // The files whose every share is back, in file order, as the single-process loop reports
    // them: the console text, then (without owned sums) the estimates handed to the sums and
    // the statistics, the run of files reported here in one hand-over.
    void report_completed_files() {
        while (next_report_ < files_.size() && first_file_to_report_is_complete()) {
            pending_file& file = pending_[next_report_];
            // The single-process run would have run out of memory reading or counting this file.
            if (file.out_of_memory) throw std::bad_alloc();
            const bool valid =
                owned_sums_
                    ? report_file_outcome(*file.outcome, files_[next_report_], next_report_ + 1,
                                          files_.size(), invocation_name_, totals_, console_)
                    : report_counted_file(file);
            if (valid) ++valid_file_count_;
            file = pending_file{};
            ++next_report_;
        }
        if (reported_sums_) {
            reported_sums_->add(reported_run_);
            reported_run_.clear();
        }
    }

    // Without owned sums: the file's lines, then its estimates made here from its counts (or a
    // split file's summed shares), as the pipeline's publisher hands them on: the digest for the
    // ledger (the counting rank's, unless the ledger keeps counts, which are made here), the
    // file noted in its batch, the estimates queued for the sums and the statistics.
    bool report_counted_file(pending_file& file) {
        file_outcome& outcome = *file.outcome;
        const std::string& name = files_[next_report_];
        const bool valid = print_file_report(outcome, name, next_report_ + 1, files_.size(),
                                             invocation_name_, totals_, console_);
        deferred_estimates estimates;
        if (valid) {
            allocation_point();
            estimates = file.shares_expected > 1
                            ? deferred_of(estimate_configuration(file.share_sum))
                            : deferred_of_whole_piece(file.counts, N_x_, N_y_);
        }
        if (file_ledger* ledger = totals_.ledger) {
            if (valid && (ledger->request.counts || !outcome.digest)) {
                outcome.digest = digest_of(estimates, outcome.n_plus, outcome.n_minus,
                                           ledger->request, N_x_, N_y_);
            }
            note_file(*ledger, name, outcome, valid);
        }
        if (!valid) return false;
        if (totals_.batches != nullptr) note_valid_file(*totals_.batches, next_report_);
        reported_run_.push_back(std::move(estimates));
        return true;
    }

    configuration_source& source_;
    const std::vector<std::string>& files_;
    std::string_view invocation_name_;
    file_totals& totals_;
    console_sink& console_;
    rank_counter& own_threads_;
    rank_links& links_;
    int ranks_;
    int window_;                      // tasks each rank holds at most
    std::vector<file_stamp> stamps_;  // what rank 0 saw at each name before the run
    std::vector<planned_task> plan_;
    std::vector<pending_file> pending_;
    std::vector<rank_holding> held_;  // dealt to each other rank and not yet back
    double own_held_cost_ = 0.0;      // of the tasks on rank 0's own threads
    double undealt_cost_ = 0.0;       // of the plan's tasks not yet dealt
    double full_budget_ = 0.0;
    std::vector<std::string> piece_batches_;  // with owned sums: pieces for each owner, gathered
    std::size_t batched_pieces_ = 0;
    std::deque<file_task> returned_;  // files that workers left to rank 0, read, to deal again
    std::shared_ptr<const configuration_columns> split_positions_;  // of the split file in dealing
    int N_x_;
    int N_y_;
    std::size_t cells_;
    bool owned_sums_;
    bool counts_here_;  // rank 0's threads count files (else only those too large to send)
    // Without owned sums: the sums and statistics that rank 0 adds, and the files reported since
    // the last hand-over.
    std::optional<rank_zero_sums> reported_sums_;
    std::vector<deferred_estimates> reported_run_;
    std::optional<owned_sums> own_sums_;  // rank 0's cells, with owned sums
    int sums_awaited_ = 0;                // the other owners' sums not yet here
    std::uint64_t ahead_files_ = 0;
    std::size_t next_task_ = 0;
    std::size_t next_report_ = 0;
    int valid_file_count_ = 0;
};

}  // namespace

double file_outcome_bytes(const mesh_geometry& geometry) {
    return 24.0 * static_cast<double>(geometry.x.N) * static_cast<double>(geometry.y.N);
}

int deal_files_to_ranks(configuration_source& source, std::string_view invocation_name,
                        const mesh_geometry& geometry, file_totals& totals,
                        rank_counter& own_threads, rank_links& links, console_sink& console,
                        bool owned_sums) {
    return file_dealer(source, invocation_name, geometry, totals, own_threads, links, console,
                       owned_sums)
        .run();
}

}  // namespace dislocorr
