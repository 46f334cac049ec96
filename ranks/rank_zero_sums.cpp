#include "ranks/rank_zero_sums.hpp"

#include <cstdint>

#include "pipeline/file_order_sums.hpp"
#include "pipeline/file_pipeline.hpp"
#include "workers/run_failure.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {

struct rank_zero_sums::adding {
    adding(per_kind<cell_map>& sums, run_statistics* statistics, int threads)
        : sums_(sums, statistics, pool_, threads,
                files_read_ahead(sums[pair_kind::pp].cells.size(), threads), failure_),
          pool_(threads, &failure_) {}

    // Before everything that records it or waits for it.
    run_failure failure_;
    // Before the pool, so that the additions still running when the pool stops find them; it
    // only keeps a reference to the pool until then.
    file_order_sums sums_;
    work_pool pool_;
    std::uint64_t files_ = 0;
};

rank_zero_sums::rank_zero_sums(per_kind<cell_map>& sums, run_statistics* statistics, int threads)
    : adding_(std::make_unique<adding>(sums, statistics, threads)) {}

rank_zero_sums::~rank_zero_sums() = default;

void rank_zero_sums::add(std::span<deferred_estimates> files) {
    if (files.empty()) return;
    adding_->sums_.wait_for_room();
    adding_->files_ += files.size();
    adding_->sums_.add(files, adding_->files_);
}

void rank_zero_sums::wait_until_added() {
    adding_->sums_.wait_until_added();
}

}  // namespace dislocorr
