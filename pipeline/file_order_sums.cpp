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
    // A range hands each file's partial sums on to the next and reads its rows' mirror rows
    // besides its own: on a mesh below 256 x 256 that costs more than the chain of whole maps,
    // one a part, that it breaks (measured on 64 x 64 and 256 x 256 meshes). Above, ranges of
    // 8,192 cells, at most a worker's each.
    constexpr std::size_t least_cells = 65536;
    constexpr std::size_t range_cells = 8192;
    if (cells < least_cells) return 1;
    return std::clamp<std::size_t>(cells / range_cells, 1,
                                   static_cast<std::size_t>(std::max(workers, 1)));
}

namespace {

// Feeds consecutive files to one part of the statistics, in their order.
void add_files_to_part(run_statistics& statistics, std::size_t part,
                       std::span<const deferred_estimates* const> files) {
    // The estimates are made here, a pass of files at a time, from the deferred ones: in this
    // worker's cache, where the statistics read them.
    constexpr std::size_t most_files_per_pass = 4;
    auto& scratch = thread_scratch<std::array<cell_map, most_files_per_pass>>();
    std::array<const cell_map*, most_files_per_pass> estimates{};
    const statistics_setup& setup = statistics.setup;
    map_statistics& map = statistics.maps[part];
    std::size_t k = 0;
    while (k < files.size()) {
        // At least one: a part whose pass failed is fed no more (see add_files_to_range), and
        // one that has room takes at least one file.
        const std::size_t take = std::min(
            {files.size() - k, std::max<std::size_t>(files_to_complete_a_pass(setup, map), 1),
             most_files_per_pass});
        for (std::size_t f = 0; f < take; ++f) {
            estimates[f] =
                deferred_map(*files[k + f], map.map.kind, scratch[f], setup.N_x, setup.N_y);
        }
        add_files_to_map(setup, map, std::span<const cell_map* const>(estimates.data(), take));
        k += take;
    }
}

}  // namespace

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
    if (statistics != nullptr) free_carries_.reserve(most_pending_ + 16);
    if (statistics != nullptr) {
        statistics_ranges_ =
            statistics_ranges > 0
                ? statistics_ranges
                : statistics_ranges_per_kind(sums[pair_kind::pp].cells.size(), range_count);
    }
    for (const cell_range& cells : split_cells(sums[pair_kind::pp].cells.size(), range_count)) {
        range_state state;
        state.cells = cells;
        state.owed.files_in_cell = owing_.files_in_cell[cells.kind].get();
        ranges_.push_back(state);
    }
    // Statistics that may take files sparsely learn from the first file how to be fed.
    statistics_waiting_ =
        statistics != nullptr && statistics_take_files_sparsely(statistics->setup);
    if (statistics != nullptr && !statistics_waiting_) make_statistics_ranges(false);
}

void file_order_sums::make_statistics_ranges(bool sparse_first_file) {
    run_statistics& statistics = *statistics_;
    const std::size_t cells = sums_[pair_kind::pp].cells.size();
    // A map that is one range is fed whole, each map's statistics a part of its own; so is every
    // map of a run whose first file touches few cells, which its statistics take sparsely.
    whole_maps_ = statistics_ranges_ <= 1 || sparse_first_file;
    std::vector<range_state> parts;
    if (whole_maps_) {
        if (statistics_take_files_sparsely(statistics.setup)) {
            sparse_statistics_ = std::make_unique<sparse_statistics>(statistics);
        }
        for (std::size_t part = 0; part < statistics.maps.size(); ++part) {
            range_state state;
            state.statistics = &statistics;
            state.part = part;
            parts.push_back(state);
        }
    } else {
        cut_statistics(statistics, statistics_range_ends(cells, statistics_ranges_));
    }
    for (std::size_t part = 0; part < statistics.ranges.size(); ++part) {
        range_state state;
        state.statistics = &statistics;
        state.part = part;
        if (!statistics.ranges[part].opens) {
            state.before = parts.size() - 1;
            parts.back().after = parts.size();
        }
        parts.push_back(state);
    }
    // The statistics first: each file costs a statistics range more than a range of the sums,
    // so they start first. No range has been handed to a worker yet.
    ranges_.insert(ranges_.begin(), parts.begin(), parts.end());
}

void file_order_sums::add(std::span<deferred_estimates> files, std::uint64_t priority) {
    if (statistics_waiting_ && !files.empty()) {
        const std::lock_guard<std::mutex> lock(mutex_);
        make_statistics_ranges(holds_every_kind_sparsely(files.front()));
        statistics_waiting_ = false;
    }
    // Every file of the statistics carries its partial sums: those of files added before, or
    // new ones, made outside the lock.
    std::vector<std::unique_ptr<double[]>> carries;
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (feeds_statistics_ && !whole_maps_) {
        if (carry_size_ == 0) {
            carry_size_ = std::max<std::size_t>(statistics_carry_size(*statistics_), 1);
        }
        carries.reserve(files.size());
        lock.lock();
        while (carries.size() < files.size() && !free_carries_.empty()) {
            carries.push_back(std::move(free_carries_.back()));
            free_carries_.pop_back();
        }
        lock.unlock();
        while (carries.size() < files.size()) {
            carries.push_back(std::make_unique_for_overwrite<double[]>(carry_size_));
        }
    }
    lock.lock();
    const std::size_t published_before = published_;
    for (std::size_t f = 0; f < files.size(); ++f) {
        deferred_estimates& estimates = files[f];
        // A valid file without pairs adds nothing to the sums, but it is a file of the
        // statistics.
        const bool any = std::any_of(pair_kinds.begin(), pair_kinds.end(),
                                     [&](pair_kind kind) { return estimates[kind].has_value(); });
        if (!any && !feeds_statistics_) continue;
        pending_.push_back({std::move(estimates), ranges_.size(),
                            carries.empty() ? nullptr : std::move(carries[f])});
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
    if (sparse_statistics_) sparse_statistics_->settle();
}

void file_order_sums::schedule_ranges(std::unique_lock<std::mutex>& lock,
                                      std::size_t least_backlog) {
    std::vector<std::size_t> idle;
    // Before any range is marked: a range marked as scheduled without a task never catches up.
    idle.reserve(ranges_.size());
    for (std::size_t range = 0; range < ranges_.size(); ++range) {
        range_state& state = ranges_[range];
        // A statistics range is a link of a wavefront over the files: it starts at once.
        const std::size_t least = state.statistics != nullptr && !whole_maps_ ? 1 : least_backlog;
        if (state.scheduled || !has_work(state, least)) continue;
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
    const std::size_t most = state.statistics != nullptr && !whole_maps_ ? statistics_batch : batch;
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
    if (sparse_statistics_) {
        sparse_statistics_->add_files(state.part, files);
        return;
    }
    if (whole_maps_) {
        add_files_to_part(*state.statistics, state.part, files);
        return;
    }
    dislocorr::add_files_to_range(*state.statistics, state.part, files, carry);
}

void file_order_sums::drop_added_files(std::vector<pending_file>& added) {
    bool dropped = false;
    while (!pending_.empty() && pending_.front().ranges_left == 0) {
        // Its carry goes to a later file, where the list has room.
        if (pending_.front().carry && free_carries_.size() < free_carries_.capacity()) {
            free_carries_.push_back(std::move(pending_.front().carry));
        }
        added.push_back(std::move(pending_.front()));
        pending_.pop_front();
        ++first_pending_;
        dropped = true;
    }
    pending_count_.store(pending_.size(), std::memory_order_release);
    if (dropped) progress_.notify_all();
}

}  // namespace dislocorr
