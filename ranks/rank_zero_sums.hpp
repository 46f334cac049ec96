// Rank 0's additions in a run that keeps more of each file than its sums (the statistics, the
// ledger): the files' estimates, made on rank 0 from the counts the ranks send, go into the sums
// and the statistics through the pipeline's own file-order additions, on threads of rank 0's, so
// that every cell range of the sums and every part (or cell range) of the statistics takes the
// files one after the other in file order, as in the single process.
#pragma once

#include <memory>
#include <span>

#include "correlation/estimate.hpp"
#include "mesh/cell_map.hpp"
#include "mesh/pair_kind.hpp"

namespace dislocorr {

struct run_statistics;

class rank_zero_sums {
  public:
    // Adds to sums, and feeds statistics unless it is null, on up to `threads` threads of its
    // own (none: on the caller's).
    rank_zero_sums(per_kind<cell_map>& sums, run_statistics* statistics, int threads);
    // Drops the additions not yet started and waits for those that run.
    ~rank_zero_sums();
    rank_zero_sums(const rank_zero_sums&) = delete;
    rank_zero_sums& operator=(const rank_zero_sums&) = delete;

    // The next valid files' estimates (moved from), in file order, after those of every earlier
    // call; waits first while too many files wait to be added. Rethrows the first failure of an
    // addition.
    void add(std::span<deferred_estimates> files);

    // Waits until every file is in the sums and the statistics; rethrows as add does.
    void wait_until_added();

  private:
    struct adding;
    std::unique_ptr<adding> adding_;
};

}  // namespace dislocorr
