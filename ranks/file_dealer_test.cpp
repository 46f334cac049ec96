// Rank 0's dealing driven in process: the other ranks of the job are rank counters of this
// process behind a stand-in for the messages, so the dealing, the encoding of its messages and
// every failure the ranks can meet run here, under the sanitizers too, without an MPI launcher.
#include "ranks/file_dealer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
#include "mesh/run_maps.hpp"
#include "process_runner.hpp"
#include "ranks/rank_messages.hpp"
#include "recording_console.hpp"
#include "run/correlate.hpp"

namespace dislocorr {
namespace {

using testing_support::temporary_directory;
using testing_support::write_file_bytes;

// The other ranks, each counting on its own threads what it is sent, as serve_mpi_worker does,
// and answering with the encoded result once it is done.
class in_process_ranks final : public rank_links {
  public:
    // Alike in type by their meaning: the number of other ranks and of threads.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
    in_process_ranks(int other_ranks, int threads, const mesh_geometry& geometry) {
        for (int rank = 0; rank < other_ranks; ++rank) {
            ranks_.push_back(std::make_unique<rank_counter>(threads, "dislocorr", geometry,
                                                            read_options{}, true));
        }
    }

    int rank_count() const override { return static_cast<int>(ranks_.size()) + 1; }

    void send_task(int rank, const std::string& bytes) override {
        ranks_.at(static_cast<std::size_t>(rank - 1))->submit(decode_task(bytes));
    }

    std::optional<rank_message> poll_result() override {
        for (std::size_t k = 0; k < ranks_.size(); ++k) {
            // Taken in turn from every rank, as results from several ranks arrive interleaved.
            const std::size_t rank = (next_ + k) % ranks_.size();
            if (std::optional<task_result> result = ranks_[rank]->take_finished()) {
                next_ = rank + 1;
                return rank_message{static_cast<int>(rank) + 1, encode_result(*result)};
            }
        }
        return std::nullopt;
    }

    rank_message wait_result() override {
        while (true) {
            if (std::optional<rank_message> message = poll_result()) return std::move(*message);
            rank_counter* holding = nullptr;
            for (const std::unique_ptr<rank_counter>& rank : ranks_) {
                if (rank->held() > 0) holding = rank.get();
            }
            // MPI would wait for ever here: the dealing waits for a result nobody owes it.
            if (holding == nullptr) throw std::logic_error("waiting for a result no rank owes");
            holding->wait_for_finished(std::chrono::microseconds(200));
        }
    }

  private:
    std::vector<std::unique_ptr<rank_counter>> ranks_;
    std::size_t next_ = 0;
};

using testing_support::recording_console;

const mesh_geometry geometry = make_mesh_geometry(1, 1, 16, 12);

// Small snapshots, two large enough to be split into shares over the ranks, and a name that is
// no file.
std::vector<std::string> write_snapshots(const temporary_directory& directory) {
    std::mt19937_64 generator(20270101);
    std::uniform_real_distribution<double> position(0.0, 1.0);
    std::vector<std::string> names;
    for (int k = 0; k < 12; ++k) {
        const std::string name = (directory.path() / ("conf" + std::to_string(k))).string();
        names.push_back(name);
        if (k == 5) continue;
        const int records = k == 2 || k == 9 ? 1500 : 20 + 9 * k;
        std::ostringstream text;
        text.precision(17);
        for (int i = 0; i < records; ++i) {
            text << position(generator) << ' ' << position(generator) << ' '
                 << (i % 3 == 0 ? -1 : 1) << '\n';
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
};

// The dealt run, with rank 0 on threads of its own beside the other ranks.
run_bytes dealt_bytes(const std::vector<std::string>& names, const job_shape& job) {
    configuration_source source = configuration_source::of_files(names, read_options{});
    recording_console console;
    run_maps maps = make_run_maps(geometry.x.N, geometry.y.N);
    file_totals totals{maps.plain};
    rank_counter own_threads(job.threads, "dislocorr", geometry, read_options{}, false);
    in_process_ranks others(job.other_ranks, job.threads, geometry);
    const int valid =
        deal_files_to_ranks(source, "dislocorr", geometry, totals, own_threads, others, console);
    average_maps(maps.plain, valid);
    return bytes_of(valid, maps.plain, console);
}

const job_shape job_shapes[] = {{1, 1}, {2, 2}, {3, 1}};

std::string trace_of(const job_shape& job) {
    return std::to_string(job.other_ranks + 1) + " ranks of " + std::to_string(job.threads) +
           " threads";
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
// on every shape of job, once every rank's threads have ended.
TEST(FileDealer, FailureWhileAddingAFileLeavesTheDealingAsItIs) {
    const temporary_directory directory;
    const std::vector<std::string> names = write_snapshots(directory);
    for (const job_shape& job : job_shapes) {
        const std::uint64_t additions = passages_of_a_deal(names, job, failure_site::addition);
        ASSERT_EQ(additions, names.size() - 1) << trace_of(job);
        for (std::uint64_t nth = 1; nth <= additions; ++nth) {
            SCOPED_TRACE(trace_of(job) + ", addition " + std::to_string(nth));
            const armed_failures failing(failure_site::addition, nth, false);
            EXPECT_THROW(dealt_bytes(names, job), injected_failure);
        }
    }
}

}  // namespace
}  // namespace dislocorr
