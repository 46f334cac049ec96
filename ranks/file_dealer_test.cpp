// Rank 0's dealing driven in process: the other ranks of the job are rank counters of this
// process behind a stand-in for the messages, so the dealing, the encoding of its messages and
// every failure the ranks can meet run here, under the sanitizers too, without an MPI launcher.
#include "ranks/file_dealer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/failure_seam.hpp"
#include "correlation/averaging.hpp"
#include "correlation/symmetrise.hpp"
#include "mesh/run_maps.hpp"
#include "output/profile_files.hpp"
#include "pipeline/file_pipeline.hpp"
#include "process_runner.hpp"
#include "ranks/message_bytes.hpp"
#include "ranks/owned_sums.hpp"
#include "ranks/rank_messages.hpp"
#include "ranks/rank_outbox.hpp"
#include "recording_console.hpp"
#include "run/correlate.hpp"
#include "snapshot/file_ledger.hpp"
#include "statistics/run_statistics.hpp"

namespace dislocorr {
namespace {

using testing_support::temporary_directory;
using testing_support::write_file_bytes;

// The other ranks, each counting on its own threads what it is sent, as serve_mpi_worker does:
// the tasks of a batch submitted, the finished results gathered in an outbox and sent as its
// batches, the pieces of the sums added by their owners here or handed to rank 0, and each
// owner's sums sent once its every file is in.
class in_process_ranks final : public rank_links {
  public:
    // Alike in type by their meaning: the number of other ranks and of threads.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
    in_process_ranks(int other_ranks, int threads, const mesh_geometry& geometry,
                     std::size_t file_count, bool owned_sums,
                     const std::optional<digest_request>& digest = std::nullopt) {
        const int ranks = other_ranks + 1;
        const std::size_t cells =
            static_cast<std::size_t>(geometry.x.N) * static_cast<std::size_t>(geometry.y.N);
        for (int rank = 1; rank < ranks; ++rank) {
            auto served = std::make_unique<served_rank>(rank, ranks);
            served->counter =
                std::make_unique<rank_counter>(threads, "dislocorr", geometry, read_options{}, true,
                                               counting_form{owned_sums ? ranks : 0, digest});
            const cell_range range = owned_cells(cells, ranks, rank);
            if (owned_sums && range.size() > 0) served->sums.emplace(cells, range, file_count);
            ranks_.push_back(std::move(served));
        }
    }

    int rank_count() const override { return static_cast<int>(ranks_.size()) + 1; }

    void send_task(int rank, const std::string& bytes) override {
        for (const std::string_view task : batch_entries(bytes)) {
            rank_at(rank).counter->submit(decode_task(task));
        }
    }

    void send_piece(int rank, std::string bytes) override { take_pieces(rank_at(rank), bytes); }

    std::optional<rank_message> poll_result() override {
        if (to_rank_zero_.empty()) {
            for (std::size_t k = 0; k < ranks_.size(); ++k) {
                // Taken in turn from every rank, as messages from several ranks interleave.
                serve(*ranks_[(next_ + k) % ranks_.size()]);
            }
            next_ = (next_ + 1) % std::max<std::size_t>(ranks_.size(), 1);
        }
        if (to_rank_zero_.empty()) return std::nullopt;
        rank_message message = std::move(to_rank_zero_.front());
        to_rank_zero_.pop_front();
        return message;
    }

    rank_message wait_result() override {
        while (true) {
            if (std::optional<rank_message> message = poll_result()) return std::move(*message);
            rank_counter* holding = nullptr;
            for (const std::unique_ptr<served_rank>& rank : ranks_) {
                if (rank->counter->held() > 0) holding = rank->counter.get();
            }
            // MPI would wait for ever here: the dealing waits for a message nobody owes it.
            if (holding == nullptr) throw std::logic_error("waiting for a message no rank owes");
            holding->wait_for_finished(std::chrono::microseconds(200));
        }
    }

  private:
    struct served_rank {
        served_rank(int own_rank, int ranks) : rank(own_rank), outbox(ranks, own_rank) {}
        int rank;
        std::unique_ptr<rank_counter> counter;
        std::optional<owned_sums> sums;
        bool sums_sent = false;
        rank_outbox outbox;
    };

    served_rank& rank_at(int rank) { return *ranks_.at(static_cast<std::size_t>(rank - 1)); }

    void take_pieces(served_rank& owner, std::string_view batch) {
        if (!owner.sums) throw std::logic_error("pieces for a rank without cells");
        for (const std::string_view piece : batch_entries(batch))
            owner.sums->take(std::string(piece));
        send_sums_when_complete(owner);
    }

    void send_sums_when_complete(served_rank& owner) {
        if (!owner.sums || owner.sums_sent || !owner.sums->complete()) return;
        to_rank_zero_.push_back({owner.rank, owner.sums->encode_sums(), message_kind::sums});
        owner.sums_sent = true;
    }

    // One turn of the rank's loop: its finished results into the outbox, the batches that are
    // due to their ranks.
    void serve(served_rank& served) {
        while (std::optional<task_result> result = served.counter->take_finished()) {
            served.outbox.add(std::move(*result), served.sums ? &*served.sums : nullptr);
        }
        send_sums_when_complete(served);
        if (!served.outbox.due(served.counter->held(), served.counter->threads(),
                               std::chrono::steady_clock::now())) {
            return;
        }
        for (outgoing_batch& batch : served.outbox.take()) {
            if (batch.destination != 0) {
                take_pieces(rank_at(batch.destination), batch.bytes);
                continue;
            }
            to_rank_zero_.push_back({served.rank, std::move(batch.bytes),
                                     batch.pieces ? message_kind::piece : message_kind::result});
        }
    }

    std::vector<std::unique_ptr<served_rank>> ranks_;
    std::deque<rank_message> to_rank_zero_;
    std::size_t next_ = 0;
};

using testing_support::recording_console;

const mesh_geometry geometry = make_mesh_geometry(1, 1, 16, 12);

// Small snapshots, two large enough to be split into shares over the ranks, a name that is no
// file, an empty file, one of text that holds no record and one of plus entries alone: the files
// a batch of tasks holds side by side.
std::vector<std::string> write_snapshots(const temporary_directory& directory) {
    std::mt19937_64 generator(20270101);
    std::uniform_real_distribution<double> position(0.0, 1.0);
    std::vector<std::string> names;
    for (int k = 0; k < 12; ++k) {
        const std::string name = (directory.path() / ("conf" + std::to_string(k))).string();
        names.push_back(name);
        if (k == 5) continue;
        if (k == 7) {
            write_file_bytes(name, "");
            continue;
        }
        if (k == 10) {
            write_file_bytes(name, "no numbers here\n");
            continue;
        }
        const int records = k == 2 || k == 9 ? 1500 : 20 + 9 * k;
        std::ostringstream text;
        text.precision(17);
        for (int i = 0; i < records; ++i) {
            text << position(generator) << ' ' << position(generator) << ' '
                 << (k == 8 || i % 3 != 0 ? 1 : -1) << '\n';
        }
        write_file_bytes(name, text.str());
    }
    return names;
}

void append_bits(std::string& bytes, const std::vector<double>& values) {
    bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
}

// What a run gives: its console text, its valid files and the bits of its averaged plain maps.
struct run_bytes {
    std::string console;
    int valid = 0;
    std::string maps;
    bool operator==(const run_bytes&) const = default;
};

run_bytes bytes_of(int valid, const per_kind<cell_map>& maps, const recording_console& console) {
    run_bytes bytes{console.out + console.err, valid, {}};
    for (const pair_kind kind : pair_kinds) append_bits(bytes.maps, maps[kind].cells);
    return bytes;
}

// The single-process run of the files on one thread.
run_bytes single_process_bytes(const std::vector<std::string>& names) {
    configuration_source source = configuration_source::of_files(names, read_options{});
    recording_console console;
    run_request request;
    request.geometry = geometry;
    request.threads = 1;
    const run_result result = correlate(source, request, console);
    return bytes_of(result.valid_file_count, result.maps.plain, console);
}

struct job_shape {
    int other_ranks;
    int threads;
    bool owned_sums = false;  // the ranks own the sums, cell range by cell range
};

// The dealt run, with rank 0 on threads of its own beside the other ranks.
run_bytes dealt_bytes(const std::vector<std::string>& names, const job_shape& job) {
    configuration_source source = configuration_source::of_files(names, read_options{});
    recording_console console;
    run_maps maps = make_run_maps(geometry.x.N, geometry.y.N);
    file_totals totals{maps.plain};
    const int ranks = job.other_ranks + 1;
    rank_counter own_threads(job.threads, "dislocorr", geometry, read_options{}, false,
                             counting_form{job.owned_sums ? ranks : 0, {}});
    in_process_ranks others(job.other_ranks, job.threads, geometry, names.size(), job.owned_sums);
    const int valid = deal_files_to_ranks(source, "dislocorr", geometry, totals, own_threads,
                                          others, console, job.owned_sums);
    average_maps(maps.plain, valid);
    return bytes_of(valid, maps.plain, console);
}

// Two ranks own the sums by halves; from three on, rank 0 owns none.
const job_shape job_shapes[] = {{1, 1}, {2, 2}, {3, 1}, {1, 2, true}, {2, 1, true}, {3, 2, true}};

std::string trace_of(const job_shape& job) {
    return std::to_string(job.other_ranks + 1) + " ranks of " + std::to_string(job.threads) +
           " threads" + (job.owned_sums ? ", owned sums" : "");
}

std::uint64_t passages_of_a_deal(const std::vector<std::string>& names, const job_shape& job,
                                 failure_site site) {
    const armed_failures counting(site, 0, false);
    dealt_bytes(names, job);
    return failure_point_passages(site);
}

TEST(FileDealer, GivesTheSingleProcessBytesOnEveryShapeOfJob) {
    const temporary_directory directory;
    const std::vector<std::string> names = write_snapshots(directory);
    const run_bytes expected = single_process_bytes(names);
    for (const job_shape& job : job_shapes) {
        SCOPED_TRACE(trace_of(job));
        EXPECT_TRUE(dealt_bytes(names, job) == expected);
    }
}

// Fewer files than ranks, or a single file: ranks that are dealt nothing, and owners that add
// a file or two, still give the single-process bytes.
TEST(FileDealer, FewerFilesThanRanks) {
    const temporary_directory directory;
    const std::vector<std::string> names = write_snapshots(directory);
    const std::vector<std::vector<std::string>> runs = {
        {names[0]}, {names[2]}, {names[5], names[4]}, {names[8], names[1]}, {names[7], names[3]}};
    for (const std::vector<std::string>& run : runs) {
        const run_bytes expected = single_process_bytes(run);
        for (const job_shape& job : job_shapes) {
            SCOPED_TRACE(trace_of(job) + ", " + std::to_string(run.size()) + " files from " +
                         run.front());
            EXPECT_TRUE(dealt_bytes(run, job) == expected);
        }
    }
}

// Memory that runs out at any allocation point of any rank, once or from then on: the dealing
// gives the bytes or ends with std::bad_alloc (the command line's "out of memory"), never hangs.
// Threads that will not start on any rank leave the bytes as they are.
TEST(FileDealer, MemoryThatRunsOutOrThreadsThatWillNotStartOnAnyRank) {
    const temporary_directory directory;
    const std::vector<std::string> names = write_snapshots(directory);
    const run_bytes expected = single_process_bytes(names);
    for (const job_shape& job : job_shapes) {
        const std::uint64_t allocations = passages_of_a_deal(names, job, failure_site::allocation);
        ASSERT_GT(allocations, 5u) << trace_of(job);
        int out_of_memory = 0;
        for (const bool lasting : {false, true}) {
            for (std::uint64_t nth = 1; nth <= allocations + 1; ++nth) {
                SCOPED_TRACE(trace_of(job) + ", allocation point " + std::to_string(nth) +
                             (lasting ? " and after" : ""));
                const armed_failures failing(failure_site::allocation, nth, lasting);
                try {
                    EXPECT_TRUE(dealt_bytes(names, job) == expected);
                } catch (const std::bad_alloc&) {
                    ++out_of_memory;
                }
            }
        }
        EXPECT_GT(out_of_memory, 0) << trace_of(job) << ": no point failed the run";
        const std::uint64_t starts = passages_of_a_deal(names, job, failure_site::thread_start);
        for (std::uint64_t nth = 1; nth <= starts; ++nth) {
            SCOPED_TRACE(trace_of(job) + ", thread start " + std::to_string(nth) + " and after");
            const armed_failures failing(failure_site::thread_start, nth, true);
            EXPECT_TRUE(dealt_bytes(names, job) == expected);
        }
    }
}

// A read that fails on a rank that was dealt a file by name leaves the file to rank 0, which
// reads it; one that fails on rank 0 leaves the file out as one that cannot be opened. Either
// way the maps are those of the single-process run of the files that were read.
TEST(FileDealer, FileThatCannotBeReadIsReadByRankZeroOrLeftOut) {
    const temporary_directory directory;
    const std::vector<std::string> names = write_snapshots(directory);
    for (const job_shape& job : job_shapes) {
        const std::uint64_t reads = passages_of_a_deal(names, job, failure_site::read);
        ASSERT_EQ(reads, names.size()) << trace_of(job);
        for (std::uint64_t nth = 1; nth <= reads; ++nth) {
            SCOPED_TRACE(trace_of(job) + ", read " + std::to_string(nth));
            run_bytes got;
            {
                const armed_failures failing(failure_site::read, nth, false);
                got = dealt_bytes(names, job);
            }
            // The name that is no file is named too (alone, when the failing read was its own).
            std::vector<std::string> read;
            for (const std::string& name : names) {
                if (got.console.find("unable to open " + name + "\n") == std::string::npos) {
                    read.push_back(name);
                }
            }
            const std::size_t left_out = names.size() - read.size();
            ASSERT_TRUE(left_out == 1 || left_out == 2) << got.console;
            const run_bytes without = single_process_bytes(read);
            EXPECT_EQ(got.valid, without.valid);
            EXPECT_TRUE(got.maps == without.maps);
        }
    }
}

// A failure of no known kind while a file is added into the sums leaves the dealing as it is,
// on every shape of job, once every rank's threads have ended. With owned sums rank 0 adds each
// valid file at its report; without, its threads add the files in batches whose number depends
// on their timing, so a run may pass fewer points than the one armed and then gives the bytes.
TEST(FileDealer, FailureWhileAddingAFileLeavesTheDealingAsItIs) {
    const temporary_directory directory;
    const std::vector<std::string> names = write_snapshots(directory);
    const run_bytes expected = single_process_bytes(names);
    for (const job_shape& job : job_shapes) {
        const std::uint64_t additions = passages_of_a_deal(names, job, failure_site::addition);
        if (job.owned_sums) {
            ASSERT_EQ(additions, static_cast<std::uint64_t>(expected.valid)) << trace_of(job);
        }
        ASSERT_GT(additions, 0u) << trace_of(job);
        int failed = 0;
        for (std::uint64_t nth = 1; nth <= additions; ++nth) {
            SCOPED_TRACE(trace_of(job) + ", addition " + std::to_string(nth));
            const armed_failures failing(failure_site::addition, nth, false);
            try {
                EXPECT_TRUE(dealt_bytes(names, job) == expected);
                EXPECT_LT(failure_point_passages(failure_site::addition), nth);
            } catch (const injected_failure&) {
                ++failed;
            }
        }
        EXPECT_GT(failed, 0) << trace_of(job);
    }
}

// Runs that keep more of every file than its sums: rank 0 makes each file's estimates from the
// counts the ranks send and feeds the sums, the statistics and the ledger with them.

// Snapshots in two directories (two groups) on a 40 x 36 mesh: files whose pairs reach few of
// its cells and files that reach most, a file whose pairs are split into shares over the ranks,
// one whose pairs all fall into one cell (90,000 of them: more than 16 bits hold), and a name
// that is no file, an empty file, one that holds no record and one of plus entries alone.
std::vector<std::string> write_mixed_snapshots(const temporary_directory& directory) {
    std::mt19937_64 generator(20270102);
    std::uniform_real_distribution<double> position(0.0, 1.0);
    const std::vector<int> records = {3, 40, 5, 1500, 4, 300, 60, 0, -1, -2, 6, 200, 2, 90};
    std::vector<std::string> names;
    for (std::size_t k = 0; k < records.size(); ++k) {
        const std::string group = k < records.size() / 2 ? "a" : "b";
        std::filesystem::create_directories(directory.path() / group);
        const std::string name = (directory.path() / group / ("conf" + std::to_string(k))).string();
        names.push_back(name);
        if (records[k] == -2) continue;  // no file
        if (records[k] == -1) {
            write_file_bytes(name, "no numbers here\n");
            continue;
        }
        std::ostringstream text;
        text.precision(17);
        for (int i = 0; i < records[k]; ++i) {
            if (records[k] == 300) {
                text << "0.3 0.7 1\n";
                continue;
            }
            text << position(generator) << ' ' << position(generator) << ' '
                 << (k == 10 || i % 3 != 0 ? 1 : -1) << '\n';
        }
        write_file_bytes(name, text.str());
    }
    return names;
}

const mesh_geometry mixed_geometry = make_mesh_geometry(1, 1, 40, 36);

// What is kept of the files: the statistics asked for and the per-file records.
struct kept_request {
    const char* label;
    statistics_request statistics;
    per_file_request per_file;
};

const kept_request kept_requests[] = {
    {"errors and profiles", {true, true, {}, 0, false}, {}},
    {"errors over blocks of 3, series and counts",
     {true, false, {}, 3, false},
     {true, true, false, std::nullopt}},
    {"profiles over groups, like pairs",
     {false, true, {}, 0, true},
     {false, false, true, std::nullopt}},
    {"errors over groups, series, counts, like pairs",
     {true, true, {}, 0, true},
     {true, true, true, std::nullopt}},
    {"series alone, near 0.1", {}, {true, false, false, 0.1}},
};

template <typename Value>
void append_values(std::string& bytes, const std::vector<Value>& values) {
    bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(Value));
}

// The bytes of what a run keeps of its files once process (the dealing, or the pipeline) has
// fed them: the console text, the averaged and symmetrised maps, the error maps and the
// integrals' errors, the profiles' texts, the ledger's rows, summed counts and like-sign sums.
template <typename Process>
std::string kept_bytes(const std::vector<std::string>& names, const kept_request& request,
                       Process&& process) {
    const mesh_geometry& geometry = mixed_geometry;
    configuration_source source = configuration_source::of_files(names, read_options{});
    recording_console console;
    run_maps maps = make_run_maps(geometry.x.N, geometry.y.N);
    file_totals totals{maps.plain};
    const statistics_request& asked = request.statistics;
    std::optional<run_statistics> statistics;
    if (asked.errors || asked.profiles) {
        statistics = make_run_statistics(geometry, asked, true);
        if (asked.groups) group_files(*statistics, directory_groups(names));
        totals.batches = statistics->batches.get();
        totals.statistics_parts = &*statistics;
    }
    std::optional<file_ledger> ledger = make_file_ledger(request.per_file, asked.errors, geometry);
    if (ledger) totals.ledger = &*ledger;
    const int valid = process(source, totals, console);
    if (statistics) finish_files(*statistics);
    std::string bytes = console.out + console.err + std::to_string(valid) + "\n";
    if (valid == 0) return bytes;
    average_maps(maps.plain, valid);
    symmetrise_maps(maps);
    for (const pair_kind kind : pair_kinds) {
        append_values(bytes, maps.plain[kind].cells);
        append_values(bytes, maps.symmetrised[kind].cells);
    }
    if (asked.profiles) {
        for (const profile_file& file : profile_files_of(*statistics, maps)) {
            bytes += profile_text(file);
        }
    }
    if (asked.errors && valid >= 2 && observation_count(*statistics) >= 2) {
        const run_integrals integrals = integral_errors(*statistics);
        run_maps errors = error_maps(*statistics);
        for (const pair_kind kind : pair_kinds) {
            append_values(bytes, errors.plain[kind].cells);
            append_values(bytes, errors.symmetrised[kind].cells);
            append_values(bytes,
                          std::vector<double>{integrals.plain[kind], integrals.symmetrised[kind]});
        }
    }
    if (ledger) {
        for (const series_row& row : ledger->rows) {
            bytes += row.name + (row.valid ? " valid " : " left out ") +
                     std::to_string(row.n_plus) + " " + std::to_string(row.n_minus) + "\n";
            append_values(bytes, std::vector<double>(row.digest.integral.values.begin(),
                                                     row.digest.integral.values.end()));
            append_values(bytes, std::vector<double>(row.digest.near.values.begin(),
                                                     row.digest.near.values.end()));
        }
        const pair_count_totals& counted = ledger->totals;
        bytes += std::to_string(counted.valid_files) + " " + std::to_string(counted.plus_entries) +
                 " " + std::to_string(counted.minus_entries) + "\n";
        for (const pair_kind kind : pair_kinds) {
            append_values(bytes, counted.counts[kind]);
            append_values(
                bytes, std::vector<std::uint64_t>{counted.pairs[kind], counted.normalisers[kind]});
            append_values(bytes, ledger->like_sums[kind].cells);
        }
    }
    return bytes;
}

// The single process's pipeline on `threads` threads, which gives the bytes of one thread.
std::string pipeline_kept_bytes(const std::vector<std::string>& names, const kept_request& request,
                                int threads) {
    return kept_bytes(
        names, request,
        [&](configuration_source& source, file_totals& totals, recording_console& console) {
            return process_files_in_parallel(source, "dislocorr", mixed_geometry, totals, threads,
                                             console);
        });
}

// The dealt run of the job's shape (without owned sums, as such runs are dealt).
std::string dealt_kept_bytes(const std::vector<std::string>& names, const kept_request& request,
                             const job_shape& job) {
    return kept_bytes(
        names, request,
        [&](configuration_source& source, file_totals& totals, recording_console& console) {
            std::optional<digest_request> digest;
            if (totals.ledger != nullptr) {
                digest = totals.ledger->request;
                digest->counts = false;
            }
            rank_counter own_threads(job.threads, "dislocorr", mixed_geometry, read_options{},
                                     false, counting_form{0, digest});
            in_process_ranks others(job.other_ranks, job.threads, mixed_geometry, names.size(),
                                    false, digest);
            return deal_files_to_ranks(source, "dislocorr", mixed_geometry, totals, own_threads,
                                       others, console, false);
        });
}

const job_shape kept_job_shapes[] = {{1, 1}, {1, 3}, {2, 2}, {3, 1}, {4, 2}};

TEST(FileDealer, StatisticsAndLedgerGiveTheSingleProcessBytesOnEveryShapeOfJob) {
    const temporary_directory directory;
    const std::vector<std::string> names = write_mixed_snapshots(directory);
    // Every file of the batch, a file left out first, one valid file alone, more ranks than
    // files, and a single file of plus entries alone.
    const std::vector<std::vector<std::string>> runs = {
        names, {names[8], names[0], names[5]}, {names[1]}, {names[3], names[12]}, {names[10]},
    };
    for (const kept_request& request : kept_requests) {
        for (const std::vector<std::string>& run : runs) {
            const std::string expected = pipeline_kept_bytes(run, request, 1);
            ASSERT_EQ(pipeline_kept_bytes(run, request, 4), expected) << request.label;
            for (const job_shape& job : kept_job_shapes) {
                SCOPED_TRACE(std::string(request.label) + ", " + trace_of(job) + ", " +
                             std::to_string(run.size()) + " files from " + run.front());
                EXPECT_TRUE(dealt_kept_bytes(run, request, job) == expected);
            }
        }
    }
}

// A failure in the middle of a batch (memory that runs out, a read that fails, an addition that
// fails, a thread that will not start) in a run that keeps statistics and a ledger: the dealing
// gives the bytes, leaves the file out as the single run would, or ends with the failure.
TEST(FileDealer, FailuresInABatchOfARunWithStatistics) {
    const temporary_directory directory;
    const std::vector<std::string> names = write_mixed_snapshots(directory);
    const kept_request& request = kept_requests[3];
    const std::string expected = pipeline_kept_bytes(names, request, 1);
    for (const job_shape& job : {job_shape{1, 2}, job_shape{3, 1}}) {
        const auto passages = [&](failure_site site) {
            const armed_failures counting(site, 0, false);
            dealt_kept_bytes(names, request, job);
            return failure_point_passages(site);
        };
        const std::uint64_t allocations = passages(failure_site::allocation);
        int out_of_memory = 0;
        for (std::uint64_t nth = 1; nth <= allocations;
             nth += std::max<std::uint64_t>(1, allocations / 60)) {
            SCOPED_TRACE(trace_of(job) + ", allocation point " + std::to_string(nth));
            const armed_failures failing(failure_site::allocation, nth, false);
            try {
                EXPECT_TRUE(dealt_kept_bytes(names, request, job) == expected);
            } catch (const std::bad_alloc&) {
                ++out_of_memory;
            }
        }
        EXPECT_GT(out_of_memory, 0) << trace_of(job);
        const std::uint64_t additions = passages(failure_site::addition);
        int failed = 0;
        for (std::uint64_t nth = 1; nth <= additions; ++nth) {
            SCOPED_TRACE(trace_of(job) + ", addition " + std::to_string(nth));
            const armed_failures failing(failure_site::addition, nth, false);
            try {
                EXPECT_TRUE(dealt_kept_bytes(names, request, job) == expected);
            } catch (const injected_failure&) {
                ++failed;
            }
        }
        EXPECT_GT(failed, 0) << trace_of(job);
        const std::uint64_t starts = passages(failure_site::thread_start);
        for (std::uint64_t nth = 1; nth <= starts; ++nth) {
            SCOPED_TRACE(trace_of(job) + ", thread start " + std::to_string(nth) + " and after");
            const armed_failures failing(failure_site::thread_start, nth, true);
            EXPECT_TRUE(dealt_kept_bytes(names, request, job) == expected);
        }
        // A read that fails on the rank dealt the file leaves it to rank 0; one on rank 0
        // leaves it out, as the single run leaves out a file that cannot be opened.
        const std::uint64_t reads = passages(failure_site::read);
        for (std::uint64_t nth = 1; nth <= reads; ++nth) {
            SCOPED_TRACE(trace_of(job) + ", read " + std::to_string(nth));
            std::string got;
            {
                const armed_failures failing(failure_site::read, nth, false);
                got = dealt_kept_bytes(names, request, job);
            }
            std::vector<std::string> unopened;
            for (const std::string& name : names) {
                if (got.find("unable to open " + name + "\n") != std::string::npos &&
                    std::filesystem::exists(name)) {
                    unopened.push_back(name);
                }
            }
            ASSERT_LE(unopened.size(), 1u) << got;
            if (unopened.empty()) {
                EXPECT_TRUE(got == expected);
                continue;
            }
            const std::string aside = unopened.front() + ".aside";
            std::filesystem::rename(unopened.front(), aside);
            const std::string without = pipeline_kept_bytes(names, request, 1);
            std::filesystem::rename(aside, unopened.front());
            EXPECT_TRUE(got == without);
        }
    }
}

}  // namespace
}  // namespace dislocorr
