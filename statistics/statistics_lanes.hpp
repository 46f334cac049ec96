// Feeds the valid files' estimates, in file order, to the six parts of the run's statistics (one
// per map). With lanes, each part is fed on a thread of its own lane while the reporting thread
// goes on with the next file: the statistics of many small files would otherwise cost the
// reporting thread, the bottleneck of such runs, several times what it does for the maps. Every
// part still sees the files one after the other in file order, so the bits are those of the
// inline feeding for every lane count.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "correlation/estimate.hpp"
#include "statistics/run_statistics.hpp"
#include "workers/run_failure.hpp"

namespace dislocorr {

class statistics_lanes {
  public:
    // lane_count 0 feeds every part on the calling thread, inside add_file; at most one lane per
    // part is started. Lanes that the system will not start are done without: the parts are
    // shared among those that started, or fed inside add_file when none did.
    statistics_lanes(run_statistics& statistics, int lane_count);
    ~statistics_lanes();
    statistics_lanes(const statistics_lanes&) = delete;
    statistics_lanes& operator=(const statistics_lanes&) = delete;

    // The next valid file's estimates; waits while the lanes are too far behind. Rethrows the
    // first failure a lane met (memory that ran out), after which the lanes take no more files.
    void add_file(configuration_estimates&& estimates);

    // Waits until every part has taken every file, stops the lanes and makes the last pass of the
    // cells' statistics; rethrows what a lane threw.
    void finish();

  private:
    struct queued_file {
        std::shared_ptr<const configuration_estimates> estimates;
        int lanes_left = 0;
    };

    void feed_lane(std::size_t lane);
    void stop();

    run_statistics& statistics_;
    // The lanes that started; set before the first file is added, which the lanes wait for.
    std::size_t lane_count_ = 0;
    std::size_t queue_limit_;

    std::mutex mutex_;
    std::condition_variable file_added_;  // the lanes wait for the next file or the stop
    std::condition_variable room_;        // add_file waits for the slowest lane
    std::deque<queued_file> queue_;       // guarded by mutex_, as are the members below
    std::size_t first_queued_ = 0;        // the file index of queue_.front()
    std::size_t added_ = 0;
    bool stopping_ = false;
    bool adding_waits_ = false;
    // The first failure of any lane; it wakes add_file and every lane.
    run_failure failure_;

    std::vector<std::thread> lanes_;  // last, so that the lanes start on a complete object
};

}  // namespace dislocorr
