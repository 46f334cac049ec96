// Runs the MPI build under mpirun with 1 to 4 ranks and compares everything a user can see with
// the single-process run of the same binary: status, standard output, standard error, both on
// one pipe, and the files left in the working directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "process_runner.hpp"

namespace dislocorr {
namespace {

namespace fs = std::filesystem;
using testing_support::first_difference;
using testing_support::process_result;
using testing_support::read_file_bytes;
using testing_support::run_process;
using testing_support::temporary_directory;
using testing_support::write_file_bytes;

// Seeded uniform positions with Burgers values cycling through +1, -1, +2.
std::string random_configuration(std::uint64_t seed, int dislocations) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> coordinate(0.0, 1.0);
    const int burgers[] = {1, -1, 2};
    std::string text;
    char line[96];
    for (int i = 0; i < dislocations; ++i) {
        std::snprintf(line, sizeof line, "%.10g %.10g %d\n", coordinate(engine), coordinate(engine),
                      burgers[i % 3]);
        text += line;
    }
    return text;
}

// The same positions as random_configuration, stored as simulation codes leave them: a comment
// header, the layout "id type x y b", and every other position unwrapped by one box length.
std::string stored_configuration(std::uint64_t seed, int dislocations) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> coordinate(0.0, 1.0);
    const int burgers[] = {1, -1, 2};
    std::string text = "# step 1000\n# id type x y b\n";
    char line[128];
    for (int i = 0; i < dislocations; ++i) {
        const double x = coordinate(engine) + (i % 2 == 0 ? 1.0 : 0.0);
        const double y = coordinate(engine) - (i % 4 == 1 ? 1.0 : 0.0);
        std::snprintf(line, sizeof line, "%d 1 %.10g %.10g %d\n", i + 1, x, y, burgers[i % 3]);
        text += line;
    }
    return text;
}

bool have_compressors() {
    return std::system("command -v gzip >/dev/null && command -v zstd >/dev/null") == 0;
}

// Runs a shell command in directory, for the compressed inputs.
void shell_in(const fs::path& directory, const std::string& command) {
    const int status = testing_support::spawn_and_wait(
                           {"/bin/sh", "sh", {"-c", command}, directory, "", "/dev/null", ""})
                           .status;
    ASSERT_EQ(status, 0) << command;
}

// The inputs of every scenario. big1 and big2 are large enough to have their pairs split over
// the ranks when they are few or dominate the run; missing.txt does not exist.
void write_inputs(const fs::path& directory) {
    write_file_bytes(directory / "a.txt", random_configuration(1, 120));
    write_file_bytes(directory / "b.txt", random_configuration(2, 90));
    write_file_bytes(directory / "c.txt", random_configuration(3, 150));
    write_file_bytes(directory / "big1.txt", random_configuration(4, 1500));
    write_file_bytes(directory / "big2.txt", random_configuration(5, 1100));
    write_file_bytes(directory / "early.txt", "0.1 0.2 1\n0.3 0.4 -1\n0.5 word 1\n0.7 0.7 1\n");
    write_file_bytes(directory / "empty.txt", "");
    // The origin warning has no line break, so it runs into what standard error shows next.
    write_file_bytes(directory / "origin.txt", "0 0 1\n0.25 0.5 -2\n0 0 -1\n0.75 0.5 1\n");
    write_file_bytes(directory / "stored.txt", stored_configuration(6, 140));
    write_file_bytes(directory / "stored_big", stored_configuration(7, 2500));
}

// Compressed inputs, made by the programs as users make them: a large file whose pairs are split
// over the ranks, a small one, and one cut inside its compressed stream.
void write_compressed_inputs(const fs::path& directory) {
    shell_in(directory,
             "gzip -n -c stored_big > stored_big.gz && zstd -q -c stored.txt > stored.zst && "
             "gzip -n -c a.txt > a.gz && gzip -n -c big1.txt | head -c 9000 > cut.gz");
}

std::map<std::string, std::string> files_in(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        files[entry.path().filename().string()] =
            entry.is_regular_file() ? read_file_bytes(entry.path()) : "<directory>";
    }
    return files;
}

struct scenario {
    const char* name;
    std::vector<std::string> arguments;
    bool result_file_blocked = false;  // a directory named pm00 stands in the working directory
    bool compressed_inputs = false;    // made by the gzip and zstd programs
};

void PrintTo(const scenario& s, std::ostream* out) {
    *out << s.name;
}

struct observed {
    process_result streams;
    std::map<std::string, std::string> files;
};

observed run_in_fresh_directory(const scenario& s, const std::string& program,
                                const std::vector<std::string>& arguments) {
    const temporary_directory work;
    write_inputs(work.path());
    if (s.compressed_inputs) write_compressed_inputs(work.path());
    if (s.result_file_blocked) fs::create_directory(work.path() / "pm00");
    observed result;
    result.streams = run_process(program, program, arguments, work.path());
    result.files = files_in(work.path());
    return result;
}

class RanksGiveTheSingleRun : public ::testing::TestWithParam<scenario> {};

TEST_P(RanksGiveTheSingleRun, StreamsStatusAndFiles) {
    const scenario& s = GetParam();
    if (s.compressed_inputs && !have_compressors()) GTEST_SKIP() << "gzip or zstd is not installed";
    const observed single = run_in_fresh_directory(s, DISLOCORR_BINARY, s.arguments);
    for (int ranks = 1; ranks <= 4; ++ranks) {
        SCOPED_TRACE(std::to_string(ranks) + " ranks");
        // -q keeps mpirun from adding its own report when the run ends with status 1; without
        // the timeout it waits two seconds before it believes that the ended rank 0 is gone.
        std::vector<std::string> launch{"-q",
                                        "--mca",
                                        "odls_base_sigkill_timeout",
                                        "0",
                                        "--oversubscribe",
                                        "-np",
                                        std::to_string(ranks)};
        if (::geteuid() == 0) launch.insert(launch.begin(), "--allow-run-as-root");
        launch.push_back(DISLOCORR_BINARY);
        launch.insert(launch.end(), s.arguments.begin(), s.arguments.end());
        // The merged stream passes through mpirun's forwarding of two separate streams, whose
        // timing rank 0 can only steer (it pauses at every switch of stream); on a loaded
        // machine a run may come out reordered, so that one comparison gets three attempts.
        // Everything else must match on every attempt.
        constexpr int attempts = 3;
        bool merged_matched = false;
        std::string merged_difference;
        for (int attempt = 1; attempt <= attempts && !merged_matched; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            const observed over_ranks = run_in_fresh_directory(s, MPIEXEC_BINARY, launch);
            EXPECT_EQ(single.streams.status, over_ranks.streams.status);
            EXPECT_TRUE(single.streams.out == over_ranks.streams.out)
                << "standard output: "
                << first_difference(single.streams.out, over_ranks.streams.out);
            EXPECT_TRUE(single.streams.err == over_ranks.streams.err)
                << "standard error: "
                << first_difference(single.streams.err, over_ranks.streams.err);
            EXPECT_TRUE(single.files == over_ranks.files) << "the files left differ";
            merged_matched = single.streams.merged == over_ranks.streams.merged;
            if (!merged_matched) {
                merged_difference =
                    first_difference(single.streams.merged, over_ranks.streams.merged);
            }
        }
        EXPECT_TRUE(merged_matched)
            << "merged, in all " << attempts << " attempts; the last: " << merged_difference;
    }
}

const scenario scenarios[] = {
    // Warnings of every kind between normal files, and one file much larger than the rest.
    {"MixedFilesWithWarnings",
     {"1", "1", "16", "16", "a.txt", "missing.txt", "b.txt", "early.txt", "empty.txt", "origin.txt",
      "big1.txt", "c.txt", "origin.txt", "missing.txt"}},
    // Fewer files than ranks: the pairs of each are split; threads inside each rank too.
    {"FewLargeFiles",
     {"--threads", "2", "1", "1", "12", "10", "big1.txt", "missing.txt", "big2.txt"}},
    {"OneLargeFile", {"1", "2", "9", "16", "big2.txt"}},
    {"NoValidFile", {"1", "1", "4", "4", "missing.txt", "missing.txt"}},
    {"UsageBeforeAnyFile", {"1", "1", "4"}},
    {"ResultFileCannotBeCreated", {"1", "1", "8", "8", "a.txt", "early.txt", "b.txt"}, true},
    // Snapshots as campaigns store them, read by the options that every rank must apply alike.
    {"StoredSnapshotsByColumnsWrapped",
     {"--columns", "3,4,5", "--wrap", "1", "1", "12", "10", "stored.txt", "stored_big.gz",
      "stored.zst", "a.txt"},
     false,
     true},
    // The same files without the options: each is flagged, and the run goes on.
    {"StoredSnapshotsFlagged",
     {"1", "1", "12", "10", "stored.txt", "a.gz", "cut.gz", "stored.zst", "b.txt"},
     false,
     true},
};

INSTANTIATE_TEST_SUITE_P(Mpi, RanksGiveTheSingleRun, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<scenario>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dislocorr
