/*
 * Runs file tasks on a thread pool and hands their results back through a queue. A submitted task
 * is counted on a pool thread, which appends the result under the mutex and then wakes a waiter;
 * the owner collects results one at a time, in the order they finish rather than the order
 * submitted.
 */
#include "driver/rank_counter.hpp"

#include <cstdint>
#include <new>
#include <utility>

#include "correlation/pair_shares.hpp"
#include "driver/file_processing.hpp"

namespace dislocorr {

task_result count_task(const file_task& task, std::string_view invocation_name,
                       const mesh_geometry& geometry) {
    task_result result;
    result.file_index = task.file_index;
    result.share = task.share;
    try {
        if (task.share_count == 1) {
            result.outcome = process_configuration_file(task.name, invocation_name, geometry);
        } else {
            read_outcome read =
                read_loaded_file(load_file(task.name.c_str()), task.name, invocation_name);
            // An unreadable file keeps its default share_counts, but its outcome and diagnostics
            // are still returned.
            if (read.outcome.readable) {
                result.share_counts =
                    count_configuration_share(read.columns, task.share, task.share_count, geometry);
            }
            result.outcome = std::move(read.outcome);
        }
    } catch (const std::bad_alloc&) {
        // Anything filled in before the allocation failed is dropped. The index and share are set
        // again so that the receiver can tell which task ran out of memory.
        result = task_result{};
        result.file_index = task.file_index;
        result.share = task.share;
        result.out_of_memory = true;
    }
    return result;
}

rank_counter::rank_counter(int threads, std::string_view invocation_name,
                           const mesh_geometry& geometry)
    : threads_(threads), invocation_name_(invocation_name), geometry_(geometry), pool_(threads) {}

void rank_counter::submit(file_task task) {
    // A task stays in this count while queued, running or finished, until take_finished hands out
    // its result.
    ++held_;
    const std::uint64_t earlier_files_first = task.file_index;
    // The closure keeps a pointer to this counter, which must therefore outlive the tasks it
    // submitted.
    pool_.submit(earlier_files_first, [this, task = std::move(task)] {
        task_result result = count_task(task, invocation_name_, geometry_);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            finished_.push_back(std::move(result));
        }
        finished_ready_.notify_one();
    });
}

std::optional<task_result> rank_counter::take_finished() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (finished_.empty()) return std::nullopt;
    task_result result = std::move(finished_.front());
    finished_.pop_front();
    --held_;
    return result;
}

// The predicate returns at once if a result is already queued and absorbs spurious wakeups. After
// a timeout the queue may still be empty, so take_finished can return nothing.
void rank_counter::wait_for_finished(std::chrono::microseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_ready_.wait_for(lock, timeout, [&] { return !finished_.empty(); });
}

}  // namespace dislocorr
