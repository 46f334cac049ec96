#include "workers/work_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace dislocorr {

work_pool::work_pool(int worker_count, run_failure* failures)
    : failures_(failures), workers_(static_cast<std::size_t>(std::max(0, worker_count))) {
    if (workers_.empty()) return;
    // The first worker starts two others, and each of them two more, as a tree: starting a
    // thread takes tens of microseconds, which one thread starting them all would add up, and
    // the caller goes on to hand over work meanwhile instead of waiting for any of them.
    try {
        starters_.store(1);
        workers_[0] = start_thread([this] {
            start_workers_below(0);
            work();
        });
        has_threads_ = true;
        // Added, not stored: the first worker may already have counted the others it started.
        started_.fetch_add(1);
    } catch (...) {
        // No thread (none allowed, or no memory for one): every task runs inside submit.
    }
}

void work_pool::start_workers_below(std::size_t k) {
    for (const std::size_t below : {2 * k + 1, 2 * k + 2}) {
        if (below >= workers_.size()) break;
        // Counted before it starts, since it may end its own starting before this one.
        starters_.fetch_add(1);
        try {
            workers_[below] = start_thread([this, below] {
                start_workers_below(below);
                work();
            });
            started_.fetch_add(1);
        } catch (...) {
            // The threads started so far are enough; a later start would fail the same way.
            starters_.fetch_sub(1);
            break;
        }
    }
    if (starters_.fetch_sub(1) != 1) return;
    // The last worker to end its starting: every slot is written.
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        all_started_ = true;
    }
    task_ready_.notify_all();
}

work_pool::~work_pool() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The workers write one another's slots until then.
        if (has_threads_) task_ready_.wait(lock, [this] { return all_started_; });
        stopping_.store(true);
    }
    task_ready_.notify_all();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

void work_pool::submit(std::uint64_t priority, std::function<void()> task) {
    pool_task one{priority, std::move(task)};
    if (submit_all(std::span<pool_task>(&one, 1)) == 0) throw std::bad_alloc();
}

void work_pool::note_first_priority() {
    first_priority_.store(tasks_.empty() ? no_task : tasks_.top().priority);
}

std::size_t work_pool::submit_all(std::span<pool_task> tasks) {
    if (!has_threads_) {
        for (pool_task& task : tasks) run_task(task.run);
        return tasks.size();
    }
    std::size_t queued = 0;
    int wake = 0;
    bool all_asleep = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        try {
            for (pool_task& task : tasks) {
                tasks_.push({task.priority, submitted_++, std::move(task.run)});
                ++queued;
            }
        } catch (const std::bad_alloc&) {
            // The tasks queued so far run; the caller fails the others.
        }
        note_first_priority();
        const int sleeping = sleeping_.load();
        wake = static_cast<int>(std::min<std::size_t>(queued, static_cast<std::size_t>(sleeping)));
        all_asleep = wake == sleeping;
    }
    // One call wakes every sleeper; waking some of them takes a call each.
    if (wake > 0 && all_asleep) {
        task_ready_.notify_all();
    } else {
        for (int k = 0; k < wake; ++k) task_ready_.notify_one();
    }
    return queued;
}

void work_pool::wake_for_source() {
    // Counted before the sleepers are read, and a worker counts itself asleep before it reads
    // the count (both sequentially consistent): either it sees this call or this sees it.
    source_calls_.fetch_add(1);
    if (sleeping_.load() == 0) return;
    // Taken and released so that a worker between its check and its sleep is asleep now.
    { const std::lock_guard<std::mutex> lock(mutex_); }
    task_ready_.notify_one();
}

bool work_pool::pop_task(std::function<void()>& task) {
    if (tasks_.empty()) return false;
    task = std::move(const_cast<queued_task&>(tasks_.top()).run);
    tasks_.pop();
    note_first_priority();
    return true;
}

void work_pool::work() {
    while (!stopping_.load()) {
        // Read before the source is asked, so that a call of wake_for_source after the question
        // keeps this worker from sleeping.
        const std::uint64_t calls = source_calls_.load();
        pool_source* source = source_.load();
        const std::uint64_t first = first_priority_.load();
        if (source != nullptr && source->run_next(first)) continue;
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!pop_task(task)) {
                sleeping_.fetch_add(1);
                task_ready_.wait(lock, [&] {
                    return stopping_.load() || !tasks_.empty() || source_calls_.load() != calls;
                });
                sleeping_.fetch_sub(1);
                // The source is asked again first: its work may come before the queue's.
                continue;
            }
        }
        run_task(task);
    }
}

void work_pool::run_task(std::function<void()>& task) {
    if (failures_ == nullptr) {
        task();
        return;
    }
    try {
        task();
    } catch (...) {
        failures_->record_current();
    }
}

int available_hardware_threads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return count;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

std::optional<std::thread> start_thread_or_run_here(const std::function<void()>& task) {
    try {
        return start_thread(task);
    } catch (...) {
        // No thread (none allowed, or no memory for one): the task runs below, outside the
        // handler, so that what it throws is its own.
    }
    task();
    return std::nullopt;
}

side_by_side_tasks::side_by_side_tasks(std::size_t most, run_failure& failures)
    : failures_(failures), most_(most) {
    threads_.reserve(most_);
}

void side_by_side_tasks::run_here(const std::function<void()>& task) noexcept {
    try {
        task();
    } catch (...) {
        failures_.record_current();
    }
}

void side_by_side_tasks::start(const std::function<void()>& task) {
    // A copy of task, which the thread may run after the caller's is gone.
    const std::function<void()> caught = [this, task] { run_here(task); };
    if (threads_.size() == most_) {
        caught();
        return;
    }
    std::optional<std::thread> thread = start_thread_or_run_here(caught);
    // Within the reserved capacity: the push cannot throw with the thread running.
    if (thread) threads_.push_back(std::move(*thread));
}

void side_by_side_tasks::join() noexcept {
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

void side_by_side_tasks::join_and_rethrow() {
    join();
    failures_.rethrow_if_failed();
}

void claim_here_and_on(work_pool* helpers, const std::function<void()>& claim_all,
                       std::size_t most_helpers) {
    if (helpers == nullptr) {
        claim_all();
        return;
    }
    // The helpers still at work (queued or running); this thread waits for the last.
    std::mutex lock;
    std::condition_variable ended;
    std::size_t working = 0;
    const auto helper = [&] {
        claim_all();
        const std::lock_guard<std::mutex> hold(lock);
        if (--working == 0) ended.notify_all();
    };
    const std::size_t asked =
        std::min(static_cast<std::size_t>(helpers->workers_asked()), most_helpers);
    for (std::size_t h = 0; h < asked; ++h) {
        {
            const std::lock_guard<std::mutex> hold(lock);
            ++working;
        }
        try {
            helpers->submit(0, helper);
        } catch (...) {
            // Fewer helpers (no memory for the task): the work is done all the same.
            const std::lock_guard<std::mutex> hold(lock);
            --working;
            break;
        }
    }
    claim_all();
    std::unique_lock<std::mutex> hold(lock);
    ended.wait(hold, [&] { return working == 0; });
}

void run_side_by_side(std::span<const std::function<void()>> tasks, work_pool* helpers,
                      int threads) {
    run_failure failures;
    std::atomic<std::size_t> next{0};
    const auto claim_all = [&tasks, &failures, &next] {
        for (std::size_t k = next.fetch_add(1); k < tasks.size() && !failures.failed();
             k = next.fetch_add(1)) {
            try {
                tasks[k]();
            } catch (...) {
                failures.record_current();
            }
        }
    };
    if (helpers != nullptr || threads <= 1 || tasks.size() <= 1) {
        // A helper for every task but this thread's first: each wake-up of a sleeping worker
        // costs a system call, and one with nothing left to claim costs it for nothing.
        claim_here_and_on(threads <= 1 ? nullptr : helpers, claim_all,
                          tasks.empty() ? 0 : tasks.size() - 1);
    } else {
        const std::size_t others = std::min(static_cast<std::size_t>(threads), tasks.size()) - 1;
        side_by_side_tasks started(others, failures);
        for (std::size_t k = 0; k < others; ++k) started.start(claim_all);
        started.run_here(claim_all);
        started.join_and_rethrow();
    }
    failures.rethrow_if_failed();
}

int worker_threads(int requested) {
    constexpr int most_threads = 256;
    return std::min(requested == 0 ? available_hardware_threads() : requested, most_threads);
}

}  // namespace dislocorr
