// A fixed set of worker threads that run submitted tasks, lowest priority value first (ties in
// submission order), so that the work of earlier files is taken before that of later ones.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace dislocorr {

class work_pool {
  public:
    explicit work_pool(int worker_count);
    // Drops the tasks not yet started and joins the workers once their current tasks end.
    ~work_pool();
    work_pool(const work_pool&) = delete;
    work_pool& operator=(const work_pool&) = delete;

    void submit(std::uint64_t priority, std::function<void()> task);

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

    void work();

    std::mutex mutex_;
    std::condition_variable task_ready_;
    std::priority_queue<queued_task> tasks_;
    std::uint64_t submitted_ = 0;
    bool stopping_ = false;
    int sleeping_ = 0;  // workers waiting on task_ready_
    std::vector<std::thread> workers_;
};

// Every hardware thread the process may run on (its CPU affinity), at least 1.
int available_hardware_threads();

// The threads to run for a --threads value, 0 meaning every available hardware thread. More
// threads than a fixed bound would only cost memory; the results do not depend on the count.
int worker_threads(int requested);

}  // namespace dislocorr
