// Memory under load: the peak resident size of a run grows with its largest file and its mesh,
// not with the number of files, so a run over thousands of snapshots fits wherever one fits; and
// a run under a memory limit finishes or says it ran out of memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "constrained_run.hpp"
#include "process_runner.hpp"
#include "run/memory_estimate.hpp"

namespace dislocorr {
namespace {

namespace fs = std::filesystem;
using testing_support::run_process;
using testing_support::temporary_directory;

// AddressSanitizer's quarantine holds freed memory and ThreadSanitizer's shadow memory grows
// with what the run touches, so under either resident sizes say nothing about the tool.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool under_memory_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool under_memory_sanitizer = true;
#else
constexpr bool under_memory_sanitizer = false;
#endif
#else
constexpr bool under_memory_sanitizer = false;
#endif

// Runs the binary in directory with both output streams discarded; returns its exit status and
// its own peak resident size.
testing_support::spawn_outcome run_measured(const std::vector<std::string>& arguments,
                                            const fs::path& directory) {
    return testing_support::spawn_and_wait(
        {DISLOCORR_BINARY, "dislocorr", arguments, directory, "", "/dev/null", "/dev/null"});
}

// Writes files seeded configurations of a few dislocations each into directory and returns the
// arguments of a run over the first `used` of them.
// Alike in type by their meaning: the number of files and how many of them are used.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::vector<std::string> tiny_files_run(const fs::path& directory, int files, int used) {
    const auto generated =
        run_process(DISLOCORR_MAKE_CONFIGURATIONS, "make-configurations",
                    {"--out", directory.string(), "--files", std::to_string(files),
                     "--dislocations", "6", "--seed", "61"},
                    directory);
    EXPECT_EQ(0, generated.status) << generated.err;
    std::vector<std::string> arguments{"1", "1", "64", "64"};
    for (int i = 1; i <= used; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "conf%04d.txt", i);
        arguments.emplace_back(name);
    }
    return arguments;
}

TEST(Load, PeakMemoryDoesNotGrowWithTheNumberOfFiles) {
    if (under_memory_sanitizer) {
        GTEST_SKIP() << "under a sanitizer resident sizes say nothing about the tool";
    }
    const temporary_directory work;
    std::vector<std::string> many = tiny_files_run(work.path(), 10000, 10000);
    // On one thread the comparison is deterministic; on every thread the worker pool warms up
    // over the first hundreds of files (each worker keeps its own allocator arena), so there only
    // an absolute bound is checked.
    std::vector<std::string> single_thread = {"--threads", "1"};
    std::vector<std::string> few = single_thread;
    few.insert(few.end(), many.begin(), many.begin() + 4 + 100);
    std::vector<std::string> many_one_thread = single_thread;
    many_one_thread.insert(many_one_thread.end(), many.begin(), many.end());

    const testing_support::spawn_outcome small = run_measured(few, work.path());
    const testing_support::spawn_outcome large = run_measured(many_one_thread, work.path());
    const testing_support::spawn_outcome parallel = run_measured(many, work.path());
    ASSERT_EQ(0, small.status);
    ASSERT_EQ(0, large.status);
    ASSERT_EQ(0, parallel.status);
    RecordProperty("peak_rss_kib_100_files", std::to_string(small.peak_rss_kib));
    RecordProperty("peak_rss_kib_10000_files", std::to_string(large.peak_rss_kib));
    RecordProperty("peak_rss_kib_10000_files_all_threads", std::to_string(parallel.peak_rss_kib));
    // The names themselves take about a megabyte; anything kept per file (a histogram of the
    // 64 x 64 mesh is 100 KiB for three kinds) would add hundreds of megabytes.
    EXPECT_LT(large.peak_rss_kib, small.peak_rss_kib + 8L * 1024)
        << "100 files: " << small.peak_rss_kib << " KiB, 10000 files: " << large.peak_rss_kib
        << " KiB";
    EXPECT_LT(parallel.peak_rss_kib, 64 * 1024)
        << "10000 tiny files on every thread took " << parallel.peak_rss_kib << " KiB";
}

TEST(Load, MemoryEstimateIsNearThePeakOfARun) {
    if (under_memory_sanitizer) {
        GTEST_SKIP() << "under a sanitizer resident sizes say nothing about the tool";
    }
    // The run refuses a mesh whose estimate exceeds the memory: an estimate far above the peak
    // refuses runs that fit, one far below lets the kernel kill runs without a message. The
    // mesh is large enough that the maps dominate everything else the process holds, and each
    // file's 300 + 300 dislocations are enough pairs for it to be counted over the whole mesh
    // (a file of a few pairs holds no counts of the mesh).
    const temporary_directory work;
    std::string configuration;
    std::uint64_t state = 12345;
    for (int k = 0; k < 600; ++k) {
        // A linear congruential sequence: spread positions, the same on every machine.
        const auto next = [&state] {
            state = state * 6364136223846793005u + 1442695040888963407u;
            return static_cast<double>(state >> 11) * 0x1p-53 * 10.0;
        };
        const double x = next();
        const double y = next();
        configuration +=
            std::to_string(x) + " " + std::to_string(y) + (k % 2 != 0 ? " 1\n" : " -1\n");
    }
    testing_support::write_file_bytes(work.path() / "conf.txt", configuration);
    for (const bool with_errors : {false, true}) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(std::to_string(threads) + " threads" + (with_errors ? ", --errors" : ""));
            std::vector<std::string> arguments = {"--threads", std::to_string(threads),
                                                  "10",        "10",
                                                  "1500",      "1500",
                                                  "conf.txt",  "conf.txt",
                                                  "conf.txt",  "conf.txt"};
            if (with_errors) arguments.insert(arguments.begin(), "--errors");
            const testing_support::spawn_outcome run = run_measured(arguments, work.path());
            ASSERT_EQ(0, run.status);
            const double estimate_kib =
                static_cast<double>(run_memory_estimate(1500, 1500, threads, with_errors)) / 1024.0;
            const double peak_kib = static_cast<double>(run.peak_rss_kib);
            EXPECT_GT(peak_kib, 0.9 * estimate_kib) << "estimate " << estimate_kib << " KiB";
            EXPECT_LT(peak_kib, 1.25 * estimate_kib) << "estimate " << estimate_kib << " KiB";
        }
    }
}

// Every file of a directory and its bytes, hidden ones included.
std::map<std::string, std::string> directory_bytes(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        files[entry.path().filename().string()] = testing_support::read_file_bytes(entry.path());
    }
    return files;
}

// Under an address-space limit (ulimit -v, as batch systems bound memory) a run either finishes
// with the results of the run without the limit, or ends with "error: out of memory" (or the
// refusal of a mesh that cannot fit, before anything is read), status 1, every result file as
// it was and no temporary left: never an abort, a crash or a hang. The limits sweep the range
// from where nothing fits to where everything does, on one thread, a few and more threads than
// the run has files, with and without the statistics, which take memory on their first file.
TEST(Load, AddressSpaceLimitGivesTheResultsOrOutOfMemory) {
    if (testing_support::sanitized_build) {
        GTEST_SKIP() << "a sanitizer's shadow memory is beyond any address-space limit";
    }
    const temporary_directory work;
    std::vector<std::string> files;
    for (int k = 0; k < 6; ++k) {
        std::string text;
        for (int i = 0; i < 300 + 40 * k; ++i) {
            text += std::to_string(0.5 + 0.49 * std::sin(0.37 * i + k)) + " " +
                    std::to_string(0.5 + 0.49 * std::cos(1.13 * i * (k + 1))) +
                    (i % 2 == 0 ? " 1\n" : " -1\n");
        }
        const std::string name = "conf" + std::to_string(k) + ".txt";
        testing_support::write_file_bytes(work.path() / name, text);
        files.push_back("../" + name);
    }
    const std::map<std::string, std::string> old_results = {
        {"pp00", "old\n"}, {"pm00", "old\n"}, {"mm00", "old\n"}, {"pm_err00", "old\n"}};
    int run_number = 0;
    const auto run_in_fresh_directory = [&](const std::vector<std::string>& arguments,
                                            std::vector<testing_support::resource_limit> limits) {
        const fs::path directory = work.path() / ("run" + std::to_string(run_number++));
        fs::create_directory(directory);
        for (const auto& [name, bytes] : old_results) {
            testing_support::write_file_bytes(directory / name, bytes);
        }
        testing_support::constrained_request request{.binary = DISLOCORR_BINARY,
                                                     .arguments = arguments,
                                                     .working_directory = directory,
                                                     .limits = std::move(limits)};
        request.time_limit = std::chrono::seconds(60);
        const testing_support::constrained_outcome outcome =
            testing_support::run_constrained(request);
        return std::pair(outcome, directory_bytes(directory));
    };

    for (const bool statistics : {false, true}) {
        for (const char* threads : {"1", "4", "15"}) {
            std::vector<std::string> arguments = {"--threads", threads, "1", "1", "256", "256"};
            if (statistics) arguments.insert(arguments.begin(), {"--errors", "--profiles"});
            arguments.insert(arguments.end(), files.begin(), files.end());
            const std::string setup =
                std::string(threads) + " threads" + (statistics ? ", --errors --profiles" : "");
            const auto [free_run, free_files] = run_in_fresh_directory(arguments, {});
            ASSERT_EQ(0, free_run.status) << setup << ": " << free_run.err;
            int finished = 0;
            int out_of_memory = 0;
            for (const rlim_t mebibytes : {8, 10, 12, 16, 20, 24, 28, 32, 40, 48, 64, 96, 256}) {
                SCOPED_TRACE(setup + ", ulimit -v " + std::to_string(mebibytes * 1024));
                const auto [limited, limited_files] =
                    run_in_fresh_directory(arguments, {{RLIMIT_AS, mebibytes << 20}});
                ASSERT_FALSE(limited.timed_out) << "the run hung";
                // Below what the dynamic loader needs to map the program the tool never runs.
                if (limited.status == 127 &&
                    limited.err.find("error while loading shared libraries") != std::string::npos) {
                    continue;
                }
                if (limited.status == 0) {
                    ++finished;
                    EXPECT_EQ(free_run.out, limited.out);
                    EXPECT_EQ(free_run.err, limited.err);
                    EXPECT_TRUE(free_files == limited_files) << "other result files";
                    continue;
                }
                ASSERT_EQ(1, limited.status) << limited.err;
                const bool ran_out = limited.err == "dislocorr error: out of memory\n";
                const bool refused =
                    limited.err.starts_with("dislocorr error: a 256 x 256 mesh needs about ") &&
                    limited.err.find('\n') == limited.err.size() - 1;
                EXPECT_TRUE(ran_out || refused) << limited.err;
                EXPECT_TRUE(limited_files == old_results) << "a result file was touched";
                ++out_of_memory;
            }
            EXPECT_GT(finished, 0) << setup << ": no limit let the run finish";
            EXPECT_GT(out_of_memory, 0) << setup << ": no limit was too small";
        }
    }
}

}  // namespace
}  // namespace dislocorr
