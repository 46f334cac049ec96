// A fixed set of worker threads that run submitted tasks, lowest priority value first (ties in
// submission order), so that the work of earlier files is taken before that of later ones. Beside
// the queue, a source may offer work that the workers take for themselves without the pool's lock
// (the next file of a run): a worker asks it whenever no queued task comes first, and sleeps only
// when neither has work, until a task is queued or the source is said to have more.
// Threads that the system refuses to start (a process limit, an address-space limit) are done
// without: the pool works with those that started, and with none it runs every task inside
// submit, on the caller's thread. The results never depend on how many there are. What a task
// throws (memory that ran out) becomes the run's failure, when the pool is given one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "common/failure_seam.hpp"
#include "workers/run_failure.hpp"

namespace dislocorr {

// Starts a thread that runs task; throws std::system_error, or std::bad_alloc, when the system
// cannot start one.
template <typename Task>
std::thread start_thread(Task&& task) {
    thread_start_point();
    return std::thread(std::forward<Task>(task));
}

struct pool_task {
    std::uint64_t priority;
    std::function<void()> run;
};

// Work that the pool's workers find for themselves. It is asked by any worker at any time, from
// several at once, without the pool's lock.
class pool_source {
  public:
    // Runs the next piece of work on this thread if there is one whose priority value is below
    // `before` (the first queued task's, or the largest value); whether it ran one.
    virtual bool run_next(std::uint64_t before) = 0;

  protected:
    ~pool_source() = default;
};

class work_pool {
  public:
    // Starts up to worker_count threads. A task that throws records what it threw in failures;
    // without failures, the tasks must not throw.
    explicit work_pool(int worker_count, run_failure* failures = nullptr);
    // Drops the tasks not yet started and joins the workers once their current tasks end.
    ~work_pool();
    work_pool(const work_pool&) = delete;
    work_pool& operator=(const work_pool&) = delete;

    void submit(std::uint64_t priority, std::function<void()> task);

    // Queues the tasks (moved from) under one lock and wakes as many sleeping workers as they
    // need; returns how many were queued, all unless memory ran out.
    std::size_t submit_all(std::span<pool_task> tasks);

    // The source the workers ask for work of their own, or null; it must outlive the pool's
    // threads. Workers already asleep are woken to ask it.
    void set_source(pool_source* source) {
        source_.store(source);
        wake_for_source();
    }

    // The source has work again: wakes one sleeping worker, if any sleeps, to ask it. A worker
    // that takes work from the source and sees more wakes the next one itself, so that no
    // thread wakes them all. Costs no lock while every worker is awake.
    void wake_for_source();

    // Whether some worker sleeps, waiting for work (read without the lock).
    bool has_sleepers() const { return sleeping_.load() > 0; }

    // The threads started so far, 0 to the worker_count asked for.
    int worker_count() const { return started_.load(); }
    // The worker_count asked for, whether or not all have started yet.
    int workers_asked() const { return static_cast<int>(workers_.size()); }

  private:
    struct queued_task {
        std::uint64_t priority;
        std::uint64_t sequence;
        std::function<void()> run;
        bool operator<(const queued_task& other) const {
            // std::priority_queue keeps the largest on top.
            if (priority != other.priority) return priority > other.priority;
            return sequence > other.sequence;
        }
    };

    static constexpr std::uint64_t no_task = static_cast<std::uint64_t>(-1);

    void work();
    // Starts the workers 2 k + 1 and 2 k + 2 (those that exist), each of which starts its own.
    void start_workers_below(std::size_t k);
    void run_task(std::function<void()>& task);
    // Takes the first queued task if there is one; under the lock.
    bool pop_task(std::function<void()>& task);
    void note_first_priority();

    run_failure* failures_;
    std::mutex mutex_;
    std::condition_variable task_ready_;
    std::priority_queue<queued_task> tasks_;
    // The first queued task's priority, no_task when none is queued: written under the lock,
    // read without it by the workers that ask the source.
    std::atomic<std::uint64_t> first_priority_{no_task};
    std::uint64_t submitted_ = 0;
    std::atomic<bool> stopping_{false};  // written under the lock
    bool all_started_ = false;           // the workers have started the others they could
    std::atomic<int> starters_{0};       // the started workers still starting others
    bool has_threads_ = false;  // the first worker started; set before any task is submitted
    std::atomic<int> started_{0};
    std::atomic<pool_source*> source_{nullptr};
    // Counts the calls of wake_for_source: a worker sleeps only while it stays what the worker
    // read before it last asked the source.
    std::atomic<std::uint64_t> source_calls_{0};
    std::atomic<int> sleeping_{0};  // workers waiting on task_ready_; written under the lock
    std::vector<std::thread> workers_;
};

// Every hardware thread the process may run on (its CPU affinity), at least 1.
int available_hardware_threads();

// The threads to run for a --threads value, 0 meaning every available hardware thread. More
// threads than a fixed bound would only cost memory; the results do not depend on the count.
int worker_threads(int requested);

// Starts a thread that runs task; when the system cannot start one, runs task here instead and
// returns no thread.
std::optional<std::thread> start_thread_or_run_here(const std::function<void()>& task);

// Up to `most` tasks, each on a thread of its own (or here, where a thread cannot be started),
// every one joined before this goes: an exception that leaves the starting thread, from its own
// share of the work or from a failed start, never meets a joinable thread (which would end the
// process). What a task throws is recorded in `failures`, the first only, and rethrown by
// join_and_rethrow once every thread has ended, so that no task's failure ends the process.
class side_by_side_tasks {
  public:
    side_by_side_tasks(std::size_t most, run_failure& failures);
    ~side_by_side_tasks() { join(); }
    side_by_side_tasks(const side_by_side_tasks&) = delete;
    side_by_side_tasks& operator=(const side_by_side_tasks&) = delete;

    // Runs task on a new thread, or here; beyond `most` tasks, here.
    void start(const std::function<void()>& task);
    // Runs task here, its failure recorded like a thread's.
    void run_here(const std::function<void()>& task) noexcept;
    // Joins every thread, then rethrows the first failure recorded.
    void join_and_rethrow();

  private:
    void join() noexcept;

    run_failure& failures_;
    std::size_t most_;
    std::vector<std::thread> threads_;  // capacity most_, reserved before any thread starts
};

// Runs claim_all (which claims work until none is left, and throws nothing) here and on each of
// the helpers' workers, or on at most most_helpers of them (here alone without helpers), and
// returns once every one has ended.
void claim_here_and_on(work_pool* helpers, const std::function<void()>& claim_all,
                       std::size_t most_helpers = static_cast<std::size_t>(-1));

// Runs every task once, each claimed by whichever thread is free: this one and the helpers'
// workers, or, without helpers, this one and up to `threads` - 1 threads started for the tasks
// (none where threads is 1, the tasks then run in their order here). Returns once every task has
// ended and rethrows the first failure among them; after a failure no further task starts. The
// tasks must not wait for one another.
void run_side_by_side(std::span<const std::function<void()>> tasks, work_pool* helpers,
                      int threads);

}  // namespace dislocorr
