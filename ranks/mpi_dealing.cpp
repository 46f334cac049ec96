// Rank 0's side of a run over the ranks in an MPI job: the dealing of file_dealer.cpp, its
// messages sent and received through MPI.
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "ranks/file_dealer.hpp"
#include "ranks/mpi_job.hpp"
#include "ranks/mpi_run.hpp"
#include "ranks/rank_counter.hpp"
#include "ranks/rank_messages.hpp"
#include "snapshot/file_ledger.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {
namespace {

class mpi_rank_links final : public rank_links {
  public:
    int rank_count() const override { return mpi_job().size; }

    void send_task(int rank, const std::string& bytes) override {
        send_later(bytes, rank, task_tag);
    }

    void send_piece(int rank, std::string bytes) override {
        send_later(std::move(bytes), rank, piece_tag);
    }

    std::optional<rank_message> poll_result() override {
        sends_pending();  // lets the completed sends go
        int waiting = 0;
        MPI_Status status;
        MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &waiting, &status);
        if (waiting == 0) return std::nullopt;
        return message_of(status);
    }

    rank_message wait_result() override {
        MPI_Status status;
        MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
        return message_of(status);
    }

  private:
    static rank_message message_of(const MPI_Status& status) {
        const message_kind kind = status.MPI_TAG == piece_tag  ? message_kind::piece
                                  : status.MPI_TAG == sums_tag ? message_kind::sums
                                                               : message_kind::result;
        return rank_message{status.MPI_SOURCE, receive_probed(status), kind};
    }
};

// What the counting ranks make of a file's digest beside its counts: the integrals and near
// means the ledger records (its counts, when it keeps them, rank 0 makes from the file's).
std::optional<digest_request> digest_made_beside_counts(const file_totals& totals) {
    if (totals.ledger == nullptr) return std::nullopt;
    digest_request digest = totals.ledger->request;
    digest.counts = false;
    return digest;
}

// Sends larger than an int count of bytes are beyond one MPI message.
bool histograms_fit_one_message(const mesh_geometry& geometry) {
    return file_outcome_bytes(geometry) < static_cast<double>(std::numeric_limits<int>::max() / 2);
}

}  // namespace

bool share_files_with_ranks(const mesh_geometry& geometry) {
    const job_state& job = mpi_job();
    if (!job.active || job.rank != 0 || job.size == 1) return false;
    if (histograms_fit_one_message(geometry)) return true;
    release_workers();
    return false;
}

void run_without_other_ranks() {
    const job_state& job = mpi_job();
    if (job.active && job.rank == 0 && job.size > 1) release_workers();
}

int process_files_over_ranks(configuration_source& source, std::string_view invocation_name,
                             const mesh_geometry& geometry, file_totals& totals,
                             int requested_threads, console_sink& console) {
    const read_options& reading = source.reading();
    // Whatever keeps more of a file than its sums (the statistics, the ledger) takes its
    // estimates on rank 0; otherwise the ranks own the sums.
    const bool owned_sums = totals.statistics == nullptr && totals.statistics_parts == nullptr &&
                            totals.ledger == nullptr && totals.batches == nullptr;
    const counting_form form{owned_sums ? mpi_job().size : 0, digest_made_beside_counts(totals)};
    const std::string setup =
        encode_setup({geometry, requested_threads, std::string(invocation_name), reading,
                      owned_sums, source.files().size(), form.digest});
    for (int worker = 1; worker < mpi_job().size; ++worker) send_bytes(setup, worker, setup_tag);
    int valid_file_count = 0;
    {
        rank_counter own_threads(worker_threads(requested_threads), invocation_name, geometry,
                                 reading, false, form);
        mpi_rank_links links;
        valid_file_count = deal_files_to_ranks(source, invocation_name, geometry, totals,
                                               own_threads, links, console, owned_sums);
    }
    // The workers leave before rank 0 writes the result files, so an error there ends a job of
    // one process with rank 0's own message and status.
    leave_job();
    return valid_file_count;
}

}  // namespace dislocorr
