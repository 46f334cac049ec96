#include "ranks/rank_counter.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "common/failure_seam.hpp"
#include "common/thread_scratch.hpp"
#include "correlation/estimate.hpp"
#include "counting/pair_blocks.hpp"
#include "counting/pair_kernel.hpp"
#include "counting/pair_shares.hpp"
#include "counting/sparse_counts.hpp"
#include "ranks/owned_sums.hpp"
#include "snapshot/file_processing.hpp"

namespace dislocorr {
namespace {

std::size_t mesh_cells(const mesh_geometry& geometry) {
    return static_cast<std::size_t>(geometry.x.N) * static_cast<std::size_t>(geometry.y.N);
}

// The file at the name, if it is the version rank 0 stamped all the while it was read: a file
// replaced before the reading began, or while it went on, is left to rank 0.

std::optional<file_contents> load_stamped_file(const file_task& task) {
    if (failure_point_fails(failure_site::read)) return std::nullopt;
    if (stamp_of(task.name) != task.stamp) return std::nullopt;
    std::optional<file_contents> contents = load_file(task.name.c_str());
    if (!contents || stamp_of(task.name) != task.stamp) return std::nullopt;
    return contents;
}

// A counted whole file's pieces for the owners. Where each kind's pairs fit one block (every
// file of a run of small files), the kind is counted into 32-bit cells that this thread keeps
// and the pieces are written from them: no 64-bit histograms to clear, fill and read again.
std::vector<std::string> count_pieces(const configuration_columns& columns,
                                      std::uint64_t file_index, const mesh_geometry& geometry,
                                      int owner_ranks) {
    const std::vector<kind_block> blocks = split_configuration(columns, largest_block_pairs);
    per_kind<int> blocks_of_kind{};
    for (const kind_block& block : blocks) ++blocks_of_kind[block.kind];
    const piece_header header{file_index, 1, true, columns.plus.size(), columns.minus.size()};
    if (std::any_of(blocks_of_kind.values.begin(), blocks_of_kind.values.end(),
                    [](int count) { return count > 1; })) {
        return pieces_for_ranks(header, count_configuration_columns(columns, geometry),
                                owner_ranks);
    }
    per_kind<std::vector<std::uint32_t>>& scratch =
        thread_scratch<per_kind<std::vector<std::uint32_t>>, struct piece_counts_tag>();
    const kernel_isa isa = selected_kernel_isa();
    const pair_kernel kernel = kernel_for(isa);
    const std::size_t cells = mesh_cells(geometry);
    // A kind whose pairs reach few cells is counted, and its pieces written, in proportion to
    // its pairs, as the single process counts it.
    per_kind<sparse_counts> touched;
    per_kind<kind_cells> counts{};
    for (const kind_block& block : blocks) {
        const pair_block pairs = block_of(columns, block);
        if (counts_sparsely(pairs.pair_count(), cells)) {
            touched[block.kind] = count_block_sparsely(pairs, geometry, isa);
            counts[block.kind].touched = &touched[block.kind];
            continue;
        }
        count_block_cells(columns, block, geometry, kernel, scratch[block.kind]);
        counts[block.kind].cells = scratch[block.kind].data();
    }
    return pieces_for_ranks(header, counts, cells, owner_ranks);
}

// A counted whole file's counts as the one piece of all the mesh's cells that rank 0 takes, and
// its digest beside them when the run records one.
void count_for_rank_zero(const configuration_columns& columns, const mesh_geometry& geometry,
                         const counting_form& form, task_result& result) {
    std::vector<std::string> pieces = count_pieces(columns, result.file_index, geometry, 1);
    result.counts = std::move(pieces.front());
    if (!form.digest) return;
    const deferred_estimates estimates =
        deferred_of_whole_piece(result.counts, geometry.x.N, geometry.y.N);
    result.outcome.digest = digest_of(estimates, columns.plus.size(), columns.minus.size(),
                                      *form.digest, geometry.x.N, geometry.y.N);
}

}  // namespace

task_result count_task(const file_task& task, std::string_view invocation_name,
                       const mesh_geometry& geometry, const read_options& reading, bool check_stamp,
                       const counting_form& form) {
    const int owner_ranks = form.owner_ranks;
    task_result result;
    result.file_index = task.file_index;
    result.share = task.share;
    // A whole file, read: its counts in one piece for rank 0, or with owner_ranks cut into
    // pieces for their owners.
    const auto count_whole_file = [&](std::optional<file_contents> contents) {
        read_outcome read =
            read_loaded_file(std::move(contents), task.name, invocation_name, reading);
        if (owner_ranks == 0) {
            result.outcome = std::move(read.outcome);
            if (result.outcome.readable) {
                count_for_rank_zero(read.columns, geometry, form, result);
            }
            return;
        }
        if (read.outcome.readable) {
            result.pieces = count_pieces(read.columns, task.file_index, geometry, owner_ranks);
        } else {
            result.pieces = left_out_pieces(task.file_index, mesh_cells(geometry), owner_ranks);
        }
        result.outcome = std::move(read.outcome);
    };
    try {
        allocation_point();
        switch (task.input) {
            case task_input::named_file:
                if (!check_stamp) {
                    // A read that fails leaves the file as one that cannot be opened.
                    std::optional<file_contents> contents;
                    if (!failure_point_fails(failure_site::read)) {
                        contents = load_file(task.name.c_str());
                    }
                    count_whole_file(std::move(contents));
                } else if (std::optional<file_contents> contents = load_stamped_file(task)) {
                    count_whole_file(std::move(contents));
                } else {
                    result.not_read_here = true;
                }
                break;
            case task_input::contents:
                count_whole_file(task.contents);
                break;
            case task_input::positions:
                // The outcome of the reading is rank 0's, which read the file.
                result.share_counts = count_configuration_share(*task.positions, task.share,
                                                                task.share_count, geometry);
                if (owner_ranks > 0) {
                    const configuration_histograms& counts = result.share_counts;
                    result.pieces = pieces_for_ranks(
                        {task.file_index, task.share_count, true, counts.n_plus, counts.n_minus},
                        counts, owner_ranks);
                    result.share_counts = configuration_histograms{};
                }
                break;
        }
    } catch (const std::bad_alloc&) {
        result = task_result{};
        result.file_index = task.file_index;
        result.share = task.share;
        result.out_of_memory = true;
    }
    return result;
}

rank_counter::rank_counter(int threads, std::string_view invocation_name,
                           const mesh_geometry& geometry, const read_options& reading,
                           bool check_stamps, counting_form form)
    : invocation_name_(invocation_name),
      geometry_(geometry),
      reading_(reading),
      check_stamps_(check_stamps),
      form_(std::move(form)),
      threads_(std::max(1, threads)),
      pool_(threads) {}

void rank_counter::share_positions(file_task& task) {
    std::erase_if(positions_, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<const configuration_columns>& held = positions_[task.file_index];
    if (std::shared_ptr<const configuration_columns> existing = held.lock()) {
        task.positions = std::move(existing);
    } else {
        held = task.positions;
    }
}

void rank_counter::submit(file_task task) {
    if (task.input == task_input::positions) share_positions(task);
    const std::uint64_t earlier_files_first = task.file_index;
    // The result's place in the finished list is made here, where running out of memory ends
    // the rank with a message: the thread that counts then allocates nothing to hand it over
    // (count_task reports its own shortage in the result), and no result is ever lost.
    auto place = std::make_shared<std::list<task_result>>(1);
    pool_.submit(earlier_files_first, [this, task = std::move(task), place] {
        place->front() =
            count_task(task, invocation_name_, geometry_, reading_, check_stamps_, form_);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            finished_.splice(finished_.end(), *place);
        }
        finished_ready_.notify_one();
    });
    ++held_;
}

std::optional<task_result> rank_counter::take_finished() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (finished_.empty()) return std::nullopt;
    task_result result = std::move(finished_.front());
    finished_.pop_front();
    --held_;
    return result;
}

void rank_counter::wait_for_finished(std::chrono::microseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_ready_.wait_for(lock, timeout, [&] { return !finished_.empty(); });
}

}  // namespace dislocorr
