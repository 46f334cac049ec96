#include "ranks/rank_outbox.hpp"

#include <stdexcept>
#include <utility>

#include "ranks/message_bytes.hpp"

namespace dislocorr {

// Alike in type by their meaning: the job's ranks and this one.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
rank_outbox::rank_outbox(int ranks, int own_rank)
    : own_rank_(own_rank), piece_batches_(static_cast<std::size_t>(std::max(ranks, 1))) {}

void rank_outbox::add(task_result&& result, owned_sums* own_sums) {
    if (empty()) first_added_ = std::chrono::steady_clock::now();
    for (std::size_t rank = 0; rank < result.pieces.size(); ++rank) {
        std::string& piece = result.pieces[rank];
        if (piece.empty()) continue;
        if (static_cast<int>(rank) == own_rank_) {
            if (own_sums == nullptr) throw std::logic_error("a piece for cells this rank lacks");
            own_sums->take(std::move(piece));
            continue;
        }
        append_entry(piece_batches_.at(rank), piece);
        ++pieces_;
    }
    result.pieces.clear();
    append_entry(result_batch_, encode_result(result));
    ++results_;
}

// Alike in type by their meaning: the tasks held and the threads that count them.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
bool rank_outbox::due(int held, int threads, std::chrono::steady_clock::time_point now) const {
    if (empty()) return false;
    // Two results a thread make a batch; fewer tasks left than threads is work running short.
    return held <= threads || results_ >= 2 * static_cast<std::size_t>(threads) ||
           now - first_added_ >= longest_batch_wait;
}

std::vector<outgoing_batch> rank_outbox::take() {
    std::vector<outgoing_batch> batches;
    for (std::size_t rank = 0; rank < piece_batches_.size(); ++rank) {
        if (piece_batches_[rank].empty()) continue;
        batches.push_back({static_cast<int>(rank), true, std::move(piece_batches_[rank])});
        piece_batches_[rank].clear();
    }
    if (results_ > 0) batches.push_back({0, false, std::move(result_batch_)});
    result_batch_.clear();
    results_ = 0;
    pieces_ = 0;
    return batches;
}

}  // namespace dislocorr
