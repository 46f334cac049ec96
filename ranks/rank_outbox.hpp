// What a rank sends of the tasks it has counted, gathered between sends: the results for rank 0
// in one message, and each owner's pieces of the sums in one message per owner. A run of many
// small files then costs rank 0 one message for several files instead of one or two a file; the
// batches go as soon as the rank is about to run short of work, so that rank 0 deals it more in
// time, or once the first result has waited long enough to hold up the files' reports.
//
// Plain C++ without MPI: the rank that serves rank 0 and the stand-in ranks of the tests gather
// and send the same batches.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "ranks/owned_sums.hpp"
#include "ranks/rank_messages.hpp"

namespace dislocorr {

// The longest a finished result waits in an outbox before its batch goes.
inline constexpr std::chrono::microseconds longest_batch_wait{500};

// One message of an outbox: to rank `destination`, results (for rank 0) or pieces (for an owner),
// as batch_entries reads them.
struct outgoing_batch {
    int destination = 0;
    bool pieces = false;
    std::string bytes;
};

class rank_outbox {
  public:
    // For rank own_rank of a job of `ranks` ranks.
    rank_outbox(int ranks, int own_rank);

    // Takes a counted task: its pieces for this rank's own cells go to own_sums at once, the
    // others and the result wait for the next take.
    void add(task_result&& result, owned_sums* own_sums);

    // Whether the batches should go now: a rank that holds `held` tasks on `threads` threads is
    // about to leave a thread without work, or enough results have gathered, or the first of
    // them has waited longest_batch_wait.
    bool due(int held, int threads, std::chrono::steady_clock::time_point now) const;

    bool empty() const { return results_ == 0 && pieces_ == 0; }

    // The gathered batches, results last; the outbox is empty after.
    std::vector<outgoing_batch> take();

  private:
    int own_rank_;
    std::string result_batch_;
    std::vector<std::string> piece_batches_;  // by owner
    std::size_t results_ = 0;
    std::size_t pieces_ = 0;
    std::chrono::steady_clock::time_point first_added_{};
};

}  // namespace dislocorr
