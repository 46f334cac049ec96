// Rank 0's side of a run over the ranks (see mpi_run.hpp), apart from how its messages travel:
// the tasks of the plan dealt to every rank, itself included, as each has room, and the files
// reported strictly in file order. The messages go through rank_links, MPI in a job and a
// stand-in in the tests, which so drive the dealing, and every failure met in it, in process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/console.hpp"
#include "mesh/mesh_geometry.hpp"
#include "ranks/rank_counter.hpp"
#include "snapshot/configuration_source.hpp"
#include "snapshot/file_processing.hpp"

namespace dislocorr {

// What another rank sends rank 0: a batch of tasks' results (each encode_result, read with
// batch_entries) or, when the ranks own the sums (owned_sums.hpp), a batch of pieces of files'
// counts for rank 0's cells or an owner's finished sums (owned_sums::encode_sums).
enum class message_kind { result, piece, sums };

// A message from another rank: the rank that sent it, what it is, and its bytes.
struct rank_message {
    int source = 0;
    std::string bytes;
    message_kind kind = message_kind::result;
};

// How rank 0 reaches the other ranks of its job, 1 to rank_count() - 1.
class rank_links {
  public:
    virtual int rank_count() const = 0;
    // Sends a batch of tasks (each encode_task, as append_entry joins them) to a rank.
    virtual void send_task(int rank, const std::string& bytes) = 0;
    // A message that has arrived, without waiting; nothing when none has.
    virtual std::optional<rank_message> poll_result() = 0;
    // Waits for the next message; called only while some rank holds a task or, with owned sums,
    // owes rank 0 a piece or its sums.
    virtual rank_message wait_result() = 0;
    // With owned sums: sends a batch of pieces of files' counts to the rank that owns their cells.
    // By value: an override keeps the bytes until they are sent.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    virtual void send_piece(int /*rank*/, std::string /*bytes*/) {}

  protected:
    ~rank_links() = default;
};

// The bytes of one file's three maps or histograms, as a message carries them.
double file_outcome_bytes(const mesh_geometry& geometry);

// The per-file loop on rank 0: deals the files of source to the other ranks through links, in
// batches, and to own_threads, and reports each in file order as the single-process loop does (its
// console text, then its estimates added to totals); returns valid_file_count. Memory that ran out
// on any rank for a file is std::bad_alloc at that file's turn, as in the single-process run. With
// owned_sums the ranks own the sums (own_threads then cuts each file's counts into pieces for
// links.rank_count() ranks): rank 0 adds the pieces of its own cells, and once every file is
// reported it gathers the other owners' sums into totals.sums.
int deal_files_to_ranks(configuration_source& source, std::string_view invocation_name,
                        const mesh_geometry& geometry, file_totals& totals,
                        rank_counter& own_threads, rank_links& links, console_sink& console,
                        bool owned_sums = false);

}  // namespace dislocorr
