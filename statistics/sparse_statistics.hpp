// The statistics of files whose pairs reach few cells, fed in proportion to the touched cells.
//
// An untouched cell's estimate is -1.0, and its symmetrised cell too where its whole mirror group
// is untouched. A value whose shift (its first file's value) is that untouched value gains d =
// +0.0 from every file that leaves it untouched, which leaves its sums' bits as they are (no sum
// of the statistics is ever -0.0, since no value is): such values are updated only when touched.
// The few values whose shift is another (those the first file touched) owe the same d on every
// file that leaves them untouched; they are kept side by side and updated on every file, in one
// pass over them alone. A file's integral and profile bins are sums over its cells in cell order
// into interleaved partial sums; the untouched members between two touched ones are additions of
// -1.0 to a partial sum, replayed to the bit (replay_additions_of_minus_one). The mirror
// differences of a plain map follow the cells, with +0.0 the difference of an untouched pair.
// Every value so gets the operations that add_files_to_map gives it, in the same order.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

#include "correlation/estimate.hpp"
#include "statistics/run_statistics.hpp"

namespace dislocorr {

// Whether a run's statistics may take files sparsely: a map's pass takes one file at a time
// (a mesh of more than 16,384 cells) and no batches are formed. Elsewhere every file stays dense.
bool statistics_take_files_sparsely(const statistics_setup& setup);

// Whether every kind of a file is held as its touched cells alone: a first file that makes every
// map's statistics start sparsely (a kind the file lacks gives every value a shift of 0).
bool holds_every_kind_sparsely(const deferred_estimates& file);

class sparse_statistics {
  public:
    // The statistics of a run for which statistics_take_files_sparsely holds; nothing is taken
    // before the first file.
    explicit sparse_statistics(run_statistics& statistics);
    ~sparse_statistics();
    sparse_statistics(const sparse_statistics&) = delete;
    sparse_statistics& operator=(const sparse_statistics&) = delete;

    // Adds consecutive valid files, in file order after every earlier one, to the statistics of
    // map `part` (of run_map_choices): the bits of add_files_to_map for each file's estimate of
    // the map's kind. A map decides at its first file whether it keeps owing values aside (few of
    // its values have a shift other than the untouched value) or takes every file densely. The
    // maps are independent: each may be fed on another thread, one file after the other.
    void add_files(std::size_t part, std::span<const deferred_estimates* const> files);

    // Adds the next valid file's estimates, made whole, to every map, on this thread.
    void add_estimates(const configuration_estimates& estimates);

    // Puts every map's values kept aside back into the run's statistics: after the last file,
    // before finish_files.
    void settle();

    // The files map `part` has taken from their touched cells so far.
    std::size_t files_taken_sparsely(std::size_t part) const;

    struct shared_cells;
    struct map_state;

  private:
    const shared_cells& cells_of_run();

    run_statistics& statistics_;
    std::once_flag shared_made_;
    std::unique_ptr<shared_cells> shared_;
    std::array<std::unique_ptr<map_state>, run_map_choices.size()> maps_;
};

}  // namespace dislocorr
