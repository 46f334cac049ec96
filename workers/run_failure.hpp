// The first failure of a run on several threads (memory that ran out on any of them): recorded
// once, by whichever thread meets it, seen by every thread, and rethrown by the thread that
// reports the run. Every place where a thread of the run sleeps is registered here beforehand,
// so that the failure wakes it: no thread waits on for a file or an addition that will never
// come. A failure frees nothing; what the threads still read stays until they are joined.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>

namespace dislocorr {

class run_failure {
  public:
    run_failure() = default;
    run_failure(const run_failure&) = delete;
    run_failure& operator=(const run_failure&) = delete;

    // Keeps failure unless one is kept already, and wakes every registered sleeper.
    void record(std::exception_ptr failure) noexcept;
    // The exception being handled; for a catch block.
    void record_current() noexcept { record(std::current_exception()); }

    bool failed() const noexcept { return failed_.load(); }

    // Rethrows the recorded failure, if there is one.
    void rethrow_if_failed();

    // The sleepers on `wakes` (waiting under `lock`, with failed() in their condition) are woken
    // when the failure is recorded. Called before any thread of the run sleeps there; a few
    // places at most.
    void wake_on_failure(std::mutex& lock, std::condition_variable& wakes);

  private:
    struct sleeping_place {
        std::mutex* lock = nullptr;
        std::condition_variable* wakes = nullptr;
    };
    static constexpr std::size_t most_places = 6;

    std::mutex mutex_;
    std::exception_ptr failure_;  // guarded by mutex_
    std::atomic<bool> failed_{false};
    std::array<sleeping_place, most_places> places_{};
    std::size_t place_count_ = 0;
};

}  // namespace dislocorr
