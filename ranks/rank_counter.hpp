// The threads of one rank of an MPI job counting the tasks the rank holds, earlier files first;
// the rank's main thread, the only one that calls MPI, submits tasks and collects what the
// threads finish.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/configuration.hpp"
#include "correlation/file_digest.hpp"
#include "mesh/mesh_geometry.hpp"
#include "ranks/rank_messages.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {

// What the result of a whole file holds beside its outcome.
struct counting_form {
    // With owned sums, the ranks of the job: every owner's piece of the file's counts.
    int owner_ranks = 0;
    // Otherwise (the counts in one piece for rank 0), the digest made here beside them when the
    // run records one.
    std::optional<digest_request> digest;
};

// Reads and counts one task as the single-process run counts the file; running out of memory is
// reported in the result, and rank 0 ends the run at that file's turn. With check_stamp a named
// file is read only if the name shows the stamp rank 0 saw, before and after reading; otherwise
// the result says not_read_here and holds nothing else. A whole valid file's counts come back as
// the form says: with owner_ranks (the ranks of a job whose sums they own) every rank's piece of
// them, else one piece of the whole mesh, which rank 0 makes the estimates of.
task_result count_task(const file_task& task, std::string_view invocation_name,
                       const mesh_geometry& geometry, const read_options& reading, bool check_stamp,
                       const counting_form& form = {});

class rank_counter {
  public:
    // A worker checks the stamps of the named files it reads; rank 0, which made them, does not.
    // form as count_task takes it.
    rank_counter(int threads, std::string_view invocation_name, const mesh_geometry& geometry,
                 const read_options& reading, bool check_stamps, counting_form form = {});

    // The threads asked for, which the dealing plans with. The pool starts them while the run
    // goes on, so those started so far say too few; one that will not start leaves its tasks to
    // the others (see work_pool), and with none submit counts each task itself.
    int threads() const { return threads_; }
    // Tasks submitted and not yet taken back.
    int held() const { return held_; }

    void submit(file_task task);
    std::optional<task_result> take_finished();
    void wait_for_finished(std::chrono::microseconds timeout);

  private:
    // The positions of a split file that tasks held here already have: the shares of one file
    // dealt to this rank share one copy.
    void share_positions(file_task& task);

    std::string invocation_name_;
    mesh_geometry geometry_;
    read_options reading_;
    bool check_stamps_;
    counting_form form_;
    int threads_;
    int held_ = 0;  // main thread only
    std::map<std::uint64_t, std::weak_ptr<const configuration_columns>> positions_;  // main thread
    std::mutex mutex_;
    std::condition_variable finished_ready_;
    std::list<task_result> finished_;
    work_pool pool_;  // last: its threads stop before the members they use go
};

}  // namespace dislocorr
