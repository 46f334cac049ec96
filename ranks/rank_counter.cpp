#include "ranks/rank_counter.hpp"

#include <cstdint>
#include <new>
#include <utility>

#include "common/failure_seam.hpp"
#include "correlation/estimate.hpp"
#include "counting/pair_shares.hpp"
#include "snapshot/file_processing.hpp"

namespace dislocorr {
namespace {

// The file at the name, if it is the version rank 0 stamped all the while it was read: a file
// replaced before the reading began, or while it went on, is left to rank 0.
std::optional<file_contents> load_stamped_file(const file_task& task) {
    if (failure_point_fails(failure_site::read)) return std::nullopt;
    if (stamp_of(task.name) != task.stamp) return std::nullopt;
    std::optional<file_contents> contents = load_file(task.name.c_str());
    if (!contents || stamp_of(task.name) != task.stamp) return std::nullopt;
    return contents;
}

}  // namespace

task_result count_task(const file_task& task, std::string_view invocation_name,
                       const mesh_geometry& geometry, const read_options& reading,
                       bool check_stamp) {
    task_result result;
    result.file_index = task.file_index;
    result.share = task.share;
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
                    result.outcome = process_configuration_contents(
                        contents, task.name, invocation_name, geometry, reading);
                } else if (std::optional<file_contents> contents = load_stamped_file(task)) {
                    result.outcome = process_configuration_contents(
                        contents, task.name, invocation_name, geometry, reading);
                } else {
                    result.not_read_here = true;
                }
                break;
            case task_input::contents:
                result.outcome = process_configuration_contents(task.contents, task.name,
                                                                invocation_name, geometry, reading);
                break;
            case task_input::positions:
                // The outcome of the reading is rank 0's, which read the file.
                result.share_counts = count_configuration_share(*task.positions, task.share,
                                                                task.share_count, geometry);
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
                           bool check_stamps)
    : invocation_name_(invocation_name),
      geometry_(geometry),
      reading_(reading),
      check_stamps_(check_stamps),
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
        place->front() = count_task(task, invocation_name_, geometry_, reading_, check_stamps_);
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
