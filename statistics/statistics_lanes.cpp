#include "statistics/statistics_lanes.hpp"

#include <algorithm>

#include "common/failure_seam.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {
namespace {

// Estimates the lanes may hold between the reporting thread and the slowest lane: enough for
// dozens of small files, so that the reporting thread rarely waits, and only two or three of a
// large mesh, whose maps the plain run would already have let go.
constexpr std::size_t queued_bytes = std::size_t{4} << 20;

std::size_t queue_limit_for(const statistics_setup& setup) {
    const std::size_t file_bytes = 3 * sizeof(double) * static_cast<std::size_t>(setup.N_x) *
                                   static_cast<std::size_t>(setup.N_y);
    return std::clamp<std::size_t>(queued_bytes / std::max<std::size_t>(1, file_bytes), 2, 64);
}

}  // namespace

statistics_lanes::statistics_lanes(run_statistics& statistics, int lane_count)
    : statistics_(statistics), queue_limit_(queue_limit_for(statistics.setup)) {
    failure_.wake_on_failure(mutex_, file_added_);
    failure_.wake_on_failure(mutex_, room_);
    const std::size_t wanted = std::min<std::size_t>(
        static_cast<std::size_t>(std::max(0, lane_count)), statistics.maps.size());
    try {
        lanes_.reserve(wanted);
    } catch (...) {
        // Without room for the threads, the parts are fed inside add_file.
        return;
    }
    for (std::size_t lane = 0; lane < wanted; ++lane) {
        try {
            lanes_.push_back(start_thread([this, lane] { feed_lane(lane); }));
        } catch (...) {
            // The lanes started so far take every part; a later start would fail the same way.
            break;
        }
    }
    // The lanes read the count only once a file is added, after this.
    const std::lock_guard<std::mutex> lock(mutex_);
    lane_count_ = lanes_.size();
}

statistics_lanes::~statistics_lanes() {
    stop();
}

void statistics_lanes::add_file(configuration_estimates&& estimates) {
    if (lane_count_ == 0) {
        // Each file while its estimates are in the cache, copied into the scratch of the pass:
        // files held back to be taken where they stand would have left the cache by then.
        addition_point();
        for (map_statistics& map : statistics_.maps) {
            add_file_to_map(statistics_.setup, map, estimates);
        }
        return;
    }
    auto shared = std::make_shared<const configuration_estimates>(std::move(estimates));
    {
        std::unique_lock<std::mutex> lock(mutex_);
        adding_waits_ = true;
        room_.wait(lock, [&] { return queue_.size() < queue_limit_ || failure_.failed(); });
        adding_waits_ = false;
        failure_.rethrow_if_failed();
        queue_.push_back({std::move(shared), static_cast<int>(lane_count_)});
        ++added_;
    }
    file_added_.notify_all();
}

void statistics_lanes::feed_lane(std::size_t lane) {
    for (std::size_t next = 0;; ++next) {
        std::shared_ptr<const configuration_estimates> file;
        std::size_t lanes = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            file_added_.wait(lock, [&] { return stopping_ || next < added_ || failure_.failed(); });
            if (next >= added_ || failure_.failed()) return;
            file = queue_[next - first_queued_].estimates;
            lanes = lane_count_;
        }
        try {
            allocation_point();
            addition_point();
            for (std::size_t part = lane; part < statistics_.maps.size(); part += lanes) {
                add_file_to_map(statistics_.setup, statistics_.maps[part], *file);
            }
        } catch (...) {
            // Outside the lock, which recording takes to wake the sleepers.
            failure_.record_current();
        }
        bool wake_adding = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            --queue_[next - first_queued_].lanes_left;
            while (!queue_.empty() && queue_.front().lanes_left == 0) {
                queue_.pop_front();
                ++first_queued_;
                wake_adding = adding_waits_;
            }
        }
        if (wake_adding) room_.notify_one();
    }
}

void statistics_lanes::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    file_added_.notify_all();
    for (std::thread& lane : lanes_) {
        if (lane.joinable()) lane.join();
    }
}

void statistics_lanes::finish() {
    stop();
    failure_.rethrow_if_failed();
    finish_files(statistics_);
}

}  // namespace dislocorr
