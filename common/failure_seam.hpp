// Points where a run can meet a failure of the system it runs on: memory that runs out, a read
// that fails, a thread the system will not start, any other failure while a file is added into
// the run's sums or statistics, and a write of an output file that fails as on a full disk. Outside
// tests they never fail by themselves; a test arms one kind of point so that its n-th passage (and,
// lasting, every later one) fails, and so drives every place a run can fail in process, also under
// the sanitizers, where no address-space limit can be set. Disarmed, a passage costs one relaxed
// atomic load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace dislocorr {

enum class failure_site : std::size_t { allocation, read, thread_start, addition, output_write };
inline constexpr std::size_t failure_site_count = 5;

// Whether this passage of a point of that kind is to fail.
bool failure_point_fails(failure_site site) noexcept;

// Throws std::bad_alloc when this passage is to fail.
void allocation_point();

// Throws std::system_error (resource_unavailable_try_again), as std::thread does, when this
// passage is to fail.
void thread_start_point();

// What an addition point throws: a failure of no kind the run knows, which must travel up to the
// caller of the run as it is, from whichever thread met it.
class injected_failure : public std::runtime_error {
  public:
    injected_failure() : std::runtime_error("injected failure while adding a file") {}
};

// Throws injected_failure when this passage is to fail.
void addition_point();

// For tests: from now on, passages of every kind are counted, and the nth passage of `site`
// (counted from 1; 0 for none) fails, and with lasting every one after it too.
void arm_failures(failure_site site, std::uint64_t nth, bool lasting);
void disarm_failures();
// The passages of a kind since the last arm_failures.
std::uint64_t failure_point_passages(failure_site site);

// Arms for its lifetime, so that a failing test leaves no armed point behind.
class armed_failures {
  public:
    armed_failures(failure_site site, std::uint64_t nth, bool lasting) {
        arm_failures(site, nth, lasting);
    }
    ~armed_failures() { disarm_failures(); }
    armed_failures(const armed_failures&) = delete;
    armed_failures& operator=(const armed_failures&) = delete;
};

}  // namespace dislocorr
