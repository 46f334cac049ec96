#include "pipeline/file_order_sums.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "common/failure_seam.hpp"
#include "common/thread_scratch.hpp"

namespace dislocorr {

std::vector<cell_range> split_cells(std::size_t cells, int wanted) {
    constexpr std::size_t shortest = 2048;
    const std::size_t per_kind = std::clamp<std::size_t>(
        (static_cast<std::size_t>(std::max(wanted, 1)) + pair_kinds.size() - 1) / pair_kinds.size(),
        1, std::max<std::size_t>(cells / shortest, 1));
    std::vector<cell_range> ranges;
    for (const pair_kind kind : pair_kinds) {
        for (std::size_t piece = 0; piece < per_kind; ++piece) {
            ranges.push_back({kind, cells * piece / per_kind, cells * (piece + 1) / per_kind});
        }
    }
    return ranges;
}

std::size_t statistics_ranges_per_kind(std::size_t cells, int workers) {
    // A range's hand-over (a task, the partial sums that the next range takes over) costs about
    // what the statistics of 1,000 cells do; beyond a range per worker and kind nothing is
    // gained.
    constexpr std::size_t shortest = 1024;
    return std::clamp<std::size_t>(cells / shortest, 1,
                                   static_cast<std::size_t>(std::max(workers, 1)));
}

// Alike in type by their meaning: the number of ranges and the most files pending.
file_order_sums::file_order_sums(per_kind<cell_map>& sums, run_statistics* statistics,
                                 // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
                                 work_pool& pool, int range_count, std::size_t most_pending,
                                 run_failure& failures, std::size_t statistics_ranges)
    : sums_(sums),
      owing_(sums[pair_kind::pp].cells.size()),
      feeds_statistics_(statistics != nullptr),
      statistics_(statistics),
      pool_(pool),
      most_pending_(std::max<std::size_t>(most_pending, 1)),
      failures_(failures) {
    failures_.wake_on_failure(mutex_, progress_);
    // The statistics first: each file costs a statistics range more than a range of the sums,
    // so they start first.
    if (statistics != nullptr) {
        const std::size_t cells = sums[pair_kind::pp].cells.size();
        const std::size_t per_kind = statistics_ranges > 0
                                         ? statistics_ranges
                                         : statistics_ranges_per_kind(cells, range_count);
        cut_statistics(*statistics, statistics_range_ends(cells, per_kind));
        for (std::size_t part = 0; part < statistics->ranges.size(); ++part) {
            range_state state;
            state.statistics = statistics;
            state.part = part;
            if (!statistics->ranges[part].opens) {
                state.before = ranges_.size() - 1;
                ranges_.back().after = ranges_.size();
            }
            ranges_.push_back(state);
        }
    }
    for (const cell_range& cells : split_cells(sums[pair_kind::pp].cells.size(), range_count)) {
        range_state state;
        state.cells = cells;
        state.owed.files_in_cell = owing_.files_in_cell[cells.kind].get();
        ranges_.push_back(state);
    }
}

void file_order_sums::add(std::span<deferred_estimates> files, std::uint64_t priority) {
    // Every file of the statistics carries its partial sums, taken outside the lock.
    std::vector<std::unique_ptr<double[]>> carries;
    if (feeds_statistics_) {
        if (carry_size_ == 0) {
            carry_size_ = std::max<std::size_t>(statistics_carry_size(*statistics_), 1);
        }
        carries.reserve(files.size());
        for (std::size_t f = 0; f < files.size(); ++f) {
            carries.push_back(std::make_unique_for_overwrite<double[]>(carry_size_));
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t published_before = published_;
    for (std::size_t f = 0; f < files.size(); ++f) {
        deferred_estimates& estimates = files[f];
        // A valid file without pairs adds nothing to the sums, but it is a file of the
        // statistics.
        const bool any = std::any_of(pair_kinds.begin(), pair_kinds.end(),
                                     [&](pair_kind kind) { return estimates[kind].has_value(); });
        if (!any && !feeds_statistics_) continue;
        pending_.push_back({std::move(estimates), ranges_.size(),
                            feeds_statistics_ ? std::move(carries[f]) : nullptr});
        ++published_;
    }
    if (published_ == published_before) return;
    last_priority_ = priority;
    pending_count_.store(pending_.size(), std::memory_order_release);
    // A range is handed to a worker once it has a few files to add: each hand-over may wake a
    // sleeping worker, which costs a system call.
    schedule_ranges(lock, std::max<std::size_t>(most_pending_ / 2, 1));
}

void file_order_sums::wait_for_room() {
    // Called before every file is loaded; the lock is contended by the workers.
    if (has_room()) return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!failures_.failed() && pending_.size() >= most_pending_) {
            schedule_ranges(lock, 1);
            progress_.wait(lock,
                           [&] { return failures_.failed() || pending_.size() < most_pending_; });
        }
    }
    failures_.rethrow_if_failed();
}

void file_order_sums::wait_until_added() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!failures_.failed()) {
            settling_ = true;
            schedule_ranges(lock, 1);
            progress_.wait(lock, [&] { return failures_.failed() || scheduled_ranges_ == 0; });
        }
    }
    failures_.rethrow_if_failed();
}

void file_order_sums::schedule_ranges(std::unique_lock<std::mutex>& lock,
                                      std::size_t least_backlog) {
    std::vector<std::size_t> idle;
    // Before any range is marked: a range marked as scheduled without a task never catches up.
    idle.reserve(ranges_.size());
    for (std::size_t range = 0; range < ranges_.size(); ++range) {
        range_state& state = ranges_[range];
        if (state.scheduled || !has_work(state, least_backlog)) continue;
        state.scheduled = true;
        ++scheduled_ranges_;
        idle.push_back(range);
    }
    if (idle.empty()) return;
    const std::uint64_t priority = last_priority_;
    lock.unlock();
    std::size_t submitted = 0;
    try {
        for (const std::size_t range : idle) {
            pool_.submit(priority, [this, range] { add_files_to_range(range); });
            ++submitted;
        }
    } catch (...) {
        lock.lock();
        for (std::size_t k = submitted; k < idle.size(); ++k) {
            ranges_[idle[k]].scheduled = false;
            --scheduled_ranges_;
        }
        throw;
    }
    lock.lock();
}

// Takes the range's next files in batches, adding each batch outside the lock. A file stays in
// pending_ until every range has added it, and deque elements keep their addresses while others
// are appended or dropped at the ends, so the pointers stay valid.
void file_order_sums::add_files_to_range(std::size_t range) {
    constexpr std::size_t batch = 16;
    std::array<const deferred_estimates*, batch> files{};
    std::array<double*, batch> carry{};
    // Files every range has added, freed once the lock is released: their buffers go back to
    // the arenas of the workers that counted them, which takes those arenas' locks. No more
    // than most_pending_ wait, so moving them here allocates nothing under the lock.
    std::vector<pending_file> added;
    try {
        added.reserve(most_pending_);
    } catch (...) {
        // The range stays marked as scheduled: the run's failure ends the waits for it.
        failures_.record_current();
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    range_state& state = ranges_[range];
    // A statistics range hands its files on to the next sooner, so that the wavefront fills.
    const std::size_t most = state.statistics != nullptr ? statistics_batch : batch;
    while (true) {
        const std::size_t available = std::min(files_ready(state), most);
        if (available == 0 && settling_ && state.owed.owing && !failures_.failed()) {
            lock.unlock();
            try {
                settle_owed_additions(sums_[state.cells.kind], state.cells.begin, state.cells.end,
                                      state.owed);
            } catch (...) {
                failures_.record_current();
            }
            lock.lock();
            continue;
        }
        if (available == 0) {
            state.scheduled = false;
            --scheduled_ranges_;
            progress_.notify_all();
            return;
        }
        for (std::size_t k = 0; k < available; ++k) {
            pending_file& file = pending_[state.next_file - first_pending_ + k];
            files[k] = &file.estimates;
            carry[k] = file.carry.get();
        }
        lock.unlock();
        added.clear();
        // After a failure the files only count as taken: the statistics part that failed is left
        // as its failure found it, and the sums are not written.
        if (!failures_.failed()) {
            try {
                allocation_point();
                addition_point();
                add_files(state,
                          std::span<const deferred_estimates* const>(files.data(), available),
                          std::span<double* const>(carry.data(), available));
            } catch (...) {
                failures_.record_current();
            }
        }
        lock.lock();
        for (std::size_t k = 0; k < available; ++k) {
            --pending_[state.next_file - first_pending_ + k].ranges_left;
        }
        state.next_file += available;
        drop_added_files(added);
        if (state.after != no_range) schedule_range(lock, state.after);
    }
}

void file_order_sums::schedule_range(std::unique_lock<std::mutex>& lock, std::size_t range) {
    range_state& state = ranges_[range];
    if (state.scheduled || files_ready(state) == 0) return;
    state.scheduled = true;
    ++scheduled_ranges_;
    const std::uint64_t priority = last_priority_;
    lock.unlock();
    try {
        pool_.submit(priority, [this, range] { add_files_to_range(range); });
    } catch (...) {
        lock.lock();
        ranges_[range].scheduled = false;
        --scheduled_ranges_;
        failures_.record_current();
        return;
    }
    lock.lock();
}

std::size_t file_order_sums::files_ready(const range_state& state) const {
    const std::size_t taken =
        state.before != no_range ? ranges_[state.before].next_file : published_;
    return taken - state.next_file;
}

bool file_order_sums::has_work(const range_state& state, std::size_t least_backlog) const {
    return files_ready(state) >= least_backlog ||
           (settling_ && state.statistics == nullptr && state.owed.owing);
}

void file_order_sums::add_files(range_state& state,
                                std::span<const deferred_estimates* const> files,
                                std::span<double* const> carry) {
    if (state.statistics == nullptr) {
        add_deferred_files(files, state.cells.kind, state.cells.begin, state.cells.end, sums_,
                           state.owed);
        return;
    }
    dislocorr::add_files_to_range(*state.statistics, state.part, files, carry);
}

void file_order_sums::drop_added_files(std::vector<pending_file>& added) {
    bool dropped = false;
    while (!pending_.empty() && pending_.front().ranges_left == 0) {
        added.push_back(std::move(pending_.front()));
        pending_.pop_front();
        ++first_pending_;
        dropped = true;
    }
    pending_count_.store(pending_.size(), std::memory_order_release);
    if (dropped) progress_.notify_all();
}

}  // namespace dislocorr
