// Memory under load: the peak resident size of a run grows with its largest file and its mesh,
// not with the number of files, so a run over thousands of snapshots fits wherever one fits.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/memory_estimate.hpp"
#include "process_runner.hpp"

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
    // mesh is large enough that the maps dominate everything else the process holds.
    const temporary_directory work;
    testing_support::write_file_bytes(work.path() / "conf.txt", "1 1 1\n3 1 -1\n2 4 1\n7.5 2 -2\n");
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

}  // namespace
}  // namespace dislocorr
