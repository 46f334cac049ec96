/*
 * Makes chosen steps fail on demand. Each point counts its passage at its site and throws when the
 * plan set by arm_failures says so. Until armed, and again after disarm_failures, a point neither
 * counts nor fails.
 */
#include "common/failure_seam.hpp"

#include <array>
#include <atomic>
#include <new>
#include <system_error>

namespace dislocorr {
namespace {

struct site_plan {
    std::atomic<std::uint64_t> passages{0};
    // Passages count from 1, so 0 means the site never fails, though it still counts while armed.
    std::atomic<std::uint64_t> nth{0};
    std::atomic<bool> lasting{false};
};

std::atomic<bool> armed{false};
std::array<site_plan, failure_site_count> plans;

}  // namespace

bool failure_point_fails(failure_site site) noexcept {
    if (!armed.load(std::memory_order_relaxed)) return false;
    site_plan& plan = plans[static_cast<std::size_t>(site)];
    // fetch_add gives each thread its own number, so just one passage equals nth.
    const std::uint64_t passage = plan.passages.fetch_add(1) + 1;
    const std::uint64_t nth = plan.nth.load();
    // With nth 3, passage 3 fails; 4 and later fail only if lasting.
    return nth != 0 && (passage == nth || (passage > nth && plan.lasting.load()));
}

void allocation_point() {
    if (failure_point_fails(failure_site::allocation)) throw std::bad_alloc();
}

void thread_start_point() {
    if (failure_point_fails(failure_site::thread_start)) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "injected thread start failure");
    }
}

void addition_point() {
    if (failure_point_fails(failure_site::addition)) throw injected_failure();
}

void arm_failures(failure_site site, std::uint64_t nth, bool lasting) {
    armed.store(false);
    for (site_plan& plan : plans) {
        plan.passages.store(0);
        plan.nth.store(0);
        plan.lasting.store(false);
    }
    site_plan& plan = plans[static_cast<std::size_t>(site)];
    plan.nth.store(nth);
    plan.lasting.store(lasting);
    armed.store(true);
}

void disarm_failures() {
    armed.store(false);
}

// The count outlives disarm_failures; the next arm_failures clears it for every site.
std::uint64_t failure_point_passages(failure_site site) {
    return plans[static_cast<std::size_t>(site)].passages.load();
}

}  // namespace dislocorr
