#include "workers/run_failure.hpp"

#include <stdexcept>

namespace dislocorr {

void run_failure::record(std::exception_ptr failure) noexcept {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (failure_) return;
        failure_ = std::move(failure);
        // Stored after the failure, so that a thread that sees the flag finds the failure.
        failed_.store(true);
    }
    for (std::size_t k = 0; k < place_count_; ++k) {
        // Taken and released so that a sleeper between its check and its sleep is asleep now.
        { const std::lock_guard<std::mutex> lock(*places_[k].lock); }
        places_[k].wakes->notify_all();
    }
}

void run_failure::rethrow_if_failed() {
    if (!failed_.load()) return;
    std::exception_ptr failure;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        failure = failure_;
    }
    std::rethrow_exception(failure);
}

void run_failure::wake_on_failure(std::mutex& lock, std::condition_variable& wakes) {
    if (place_count_ == most_places) throw std::logic_error("too many sleeping places");
    places_[place_count_++] = {&lock, &wakes};
}

}  // namespace dislocorr
