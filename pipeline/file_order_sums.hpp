// The sums of the files' estimates, added on the workers of a pool. Every cell must receive the
// files' estimates in file order (that order decides the bytes of the maps), but different cells
// are independent: the maps are cut into cell ranges, and each range takes the files one after
// the other on whichever worker is free, so the additions of one file are spread over the
// workers while no cell ever sees two files out of order. The statistics over the files, when the
// run gathers them, are cut into cell ranges too (cut_statistics), beside the sums' ranges and
// from the same estimates; but a file's integral and profiles are sums over its cells in cell
// order, so a statistics range takes a file only once the range of its kind before it has, and
// the file carries its partial sums from range to range: a wavefront over the files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "correlation/estimate.hpp"
#include "mesh/cell_map.hpp"
#include "mesh/pair_kind.hpp"
#include "statistics/run_statistics.hpp"
#include "statistics/sparse_statistics.hpp"
#include "workers/run_failure.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {

// A run of cells of one kind's map.
struct cell_range {
    pair_kind kind;
    std::size_t begin;
    std::size_t end;
};

// The cells of the three maps of `cells` cells each cut into about `wanted` ranges, none shorter
// than a few thousand cells (a shorter one costs more to hand over than to add).
std::vector<cell_range> split_cells(std::size_t cells, int wanted);

// The ranges of each kind's statistics for a map of `cells` cells and `workers` workers.
std::size_t statistics_ranges_per_kind(std::size_t cells, int workers);

class file_order_sums {
  public:
    // Adds to sums, and feeds statistics unless it is null, through the pool's workers;
    // wait_for_room holds a caller back while `most_pending` files' estimates wait to be added.
    // What an addition throws is recorded in failures (the pool's, too), which ends every wait
    // here; once the run has failed, nothing more is added.
    // statistics_ranges (0: by statistics_ranges_per_kind) is the number of cell ranges of each
    // kind's statistics.
    file_order_sums(per_kind<cell_map>& sums, run_statistics* statistics, work_pool& pool,
                    int range_count, std::size_t most_pending, run_failure& failures,
                    std::size_t statistics_ranges = 0);
    file_order_sums(const file_order_sums&) = delete;
    file_order_sums& operator=(const file_order_sums&) = delete;

    // Adds the files' estimates (moved from), in their order, after those of every earlier call,
    // without waiting (it may be called from a worker of the pool). priority orders the
    // additions among the pool's other tasks.
    void add(std::span<deferred_estimates> files, std::uint64_t priority);

    // Waits while most_pending files are not yet added; not for a worker of the pool to call.
    // Rethrows the run's failure.
    void wait_for_room();

    // Whether wait_for_room would return at once, without an error.
    bool has_room() const {
        return !failures_.failed() &&
               pending_count_.load(std::memory_order_acquire) < most_pending_;
    }

    // Waits until every added file is in the sums and the statistics, the cells that files added
    // sparsely left untouched settled; rethrows the run's failure (as wait_for_room does).
    void wait_until_added();

  private:
    struct pending_file {
        deferred_estimates estimates;
        std::size_t ranges_left;
        // With statistics: the partial sums the file carries from range to range.
        std::unique_ptr<double[]> carry;
    };
    static constexpr std::size_t no_range = static_cast<std::size_t>(-1);
    // A range of cells of the sums, or of the statistics (cells unused).
    struct range_state {
        cell_range cells{};
        run_statistics* statistics = nullptr;
        std::size_t part = 0;           // the range of the statistics
        std::size_t before = no_range;  // the statistics range that takes each file first
        std::size_t after = no_range;   // the one that takes it next
        std::size_t next_file = 0;      // the index of the next file this range adds
        bool scheduled = false;         // a task is queued or running for this range
        owed_additions owed;            // of its cells, while files are added to them sparsely
    };

    // Hands every idle range with at least least_backlog files to add to a worker; lock is held
    // on entry and on return, released while submitting.
    void schedule_ranges(std::unique_lock<std::mutex>& lock, std::size_t least_backlog);
    void add_files_to_range(std::size_t range);
    // Hands the range to a worker if it is idle and has files ready; lock as schedule_ranges.
    // A failure to hand it over is the run's.
    void schedule_range(std::unique_lock<std::mutex>& lock, std::size_t range);
    // The files a statistics range takes at a time: one, so that the next range takes the file
    // at once (a range of a fine mesh works long on each file, and a run of few files spreads
    // over as many ranges as it has files).
    static constexpr std::size_t statistics_batch = 1;
    // Moves the files that every range has added from pending_ to added.
    void drop_added_files(std::vector<pending_file>& added);

    void add_files(range_state& state, std::span<const deferred_estimates* const> files,
                   std::span<double* const> carry);
    // The files the range may add now: those published and, for a statistics range, taken by
    // the range before it.
    std::size_t files_ready(const range_state& state) const;
    // Whether the range has files to add, or, once the run settles, cells to settle.
    bool has_work(const range_state& state, std::size_t least_backlog) const;

    // The ranges of the statistics, before every range of the sums; with statistics_waiting_,
    // made at the first file.
    void make_statistics_ranges(bool sparse_first_file);

    per_kind<cell_map>& sums_;
    owing_maps owing_;
    bool feeds_statistics_;
    run_statistics* statistics_;
    bool whole_maps_ = false;            // the statistics fed as whole maps, one part a map
    std::size_t statistics_ranges_ = 0;  // the ranges per kind where they are cut
    bool statistics_waiting_ = false;    // their ranges wait for the first file
    std::unique_ptr<sparse_statistics> sparse_statistics_;  // whole maps fed sparsely
    std::size_t carry_size_ = 0;  // made at the first file, once the profiles' layouts are
    // The carries of files every range has added, for the next files (the list's capacity is
    // made once: nothing is allocated under the lock).
    std::vector<std::unique_ptr<double[]>> free_carries_;
    work_pool& pool_;
    std::size_t most_pending_;
    run_failure& failures_;

    std::mutex mutex_;
    std::condition_variable progress_;
    std::deque<pending_file> pending_;  // files first_pending_ ... published_ - 1
    std::size_t first_pending_ = 0;
    std::size_t published_ = 0;
    std::vector<range_state> ranges_;
    std::size_t scheduled_ranges_ = 0;
    std::uint64_t last_priority_ = 0;
    bool settling_ = false;  // the ranges settle their cells once they have added every file
    // pending_.size(), read without the lock.
    std::atomic<std::size_t> pending_count_{0};
};

}  // namespace dislocorr
