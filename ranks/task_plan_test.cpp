#include "ranks/task_plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/failure_seam.hpp"
#include "process_runner.hpp"

namespace dislocorr {
namespace {

namespace fs = std::filesystem;

file_stamp regular(std::uint64_t size) {
    return {true, size, 0, 0};
}
const file_stamp not_regular{};

// What the plan should give one file: its share count and where its records come from.
struct planned_file {
    std::uint32_t shares;
    task_input input;
};
constexpr planned_file whole{1, task_input::named_file};
constexpr planned_file by_rank_0{1, task_input::contents};
constexpr planned_file split(std::uint32_t shares) {
    return {shares, task_input::positions};
}

// The plan with every file's shares in order, files in order.
std::vector<planned_task> plan_of(const std::vector<planned_file>& files) {
    std::vector<planned_task> plan;
    for (std::size_t file = 0; file < files.size(); ++file) {
        for (std::uint32_t share = 0; share < files[file].shares; ++share) {
            plan.push_back({file, share, files[file].shares, files[file].input});
        }
    }
    return plan;
}

TEST(TaskPlan, SplitsOnlyRegularFilesThatDominateTheRun) {
    struct plan_case {
        const char* name;
        std::vector<file_stamp> files;
        int slots;
        std::vector<planned_file> expected;
    };
    // A regular file's cost is its size squared; it is split when it costs more than a quarter
    // of the run's cost per slot and is at least 16384 bytes long, into about that cost, at
    // most one share per slot. Whatever is not a regular file is read by rank 0, whole.
    const plan_case cases[] = {
        {"no files", {}, 4, {}},
        {"equal small files",
         {regular(1000), regular(1000), regular(1000)},
         8,
         {whole, whole, whole}},
        {"one large file among small ones, capped at the slots",
         {regular(100000), regular(1000), regular(1000)},
         8,
         {split(8), whole, whole}},
        {"two equal large files", {regular(20000), regular(20000)}, 4, {split(4), split(4)}},
        {"four large files on two slots: two shares each",
         {regular(30000), regular(30000), regular(30000), regular(30000)},
         2,
         {split(2), split(2), split(2), split(2)}},
        {"one slot never splits", {regular(100000)}, 1, {whole}},
        {"dominant but shorter than 16384 bytes", {regular(16000), regular(10)}, 4, {whole, whole}},
        {"exactly 16384 bytes", {regular(16384)}, 4, {split(4)}},
        {"a pipe or a missing file costs nothing and is read by rank 0",
         {not_regular, regular(20000)},
         3,
         {by_rank_0, split(3)}},
        {"only files that are not regular", {not_regular, not_regular}, 4, {by_rank_0, by_rank_0}},
        {"a size beside a pipe does not make it cost",
         {{false, 100000, 0, 0}, regular(1000)},
         4,
         {by_rank_0, whole}},
    };
    for (const plan_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan_tasks(c.files, c.slots), plan_of(c.expected));
    }
}

TEST(TaskPlan, StampsTellRegularFilesAndTheirVersions) {
    const testing_support::temporary_directory work;
    const fs::path file = work.path() / "conf.txt";
    const fs::path fifo = work.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testing_support::write_file_bytes(file, std::string(1234, 'x'));
    const fs::file_time_type written = fs::last_write_time(file);
    fs::create_symlink(file, work.path() / "link");

    const std::vector<file_stamp> stamps =
        stamp_files({file.string(), (work.path() / "missing.txt").string(), work.path().string(),
                     fifo.string(), (work.path() / "link").string()});
    EXPECT_TRUE(stamps[0].regular);
    EXPECT_EQ(stamps[0].size, 1234u);
    for (const int k : {1, 2, 3}) EXPECT_EQ(stamps[k], file_stamp{}) << k;
    EXPECT_EQ(stamps[4], stamps[0]) << "a link is stamped as what it points to";

    // A replacement of the same size written at another time is another version.
    const fs::path replacement = work.path() / "new.txt";
    testing_support::write_file_bytes(replacement, std::string(1234, 'y'));
    fs::last_write_time(replacement, written + std::chrono::nanoseconds(1));
    fs::rename(replacement, file);
    EXPECT_NE(stamp_of(file.string()), stamps[0]);
    fs::last_write_time(file, written);
    EXPECT_EQ(stamp_of(file.string()), stamps[0]) << "size and time are all a stamp compares";
}

// Stamped on several threads, or on threads that will not start, the stamps are those of one
// thread, file by file, whatever the runs the threads take.
TEST(TaskPlan, StampsAreTheSameOnEveryThreadCount) {
    const testing_support::temporary_directory work;
    std::vector<std::string> names;
    for (int k = 0; k < 700; ++k) {
        const fs::path name = work.path() / ("conf" + std::to_string(k));
        names.push_back(name.string());
        if (k % 7 != 3) testing_support::write_file_bytes(name, std::string(k, 'x'));
    }
    const std::vector<file_stamp> one = stamp_files(names, 1);
    for (int k = 0; k < 700; ++k) EXPECT_EQ(one[k].regular, k % 7 != 3) << k;
    for (const int threads : {2, 5, 16}) {
        EXPECT_EQ(stamp_files(names, threads), one) << threads << " threads";
        const armed_failures refused(failure_site::thread_start, 1, true);
        EXPECT_EQ(stamp_files(names, threads), one) << threads << " threads that will not start";
    }
}

// A task weighs its share of its file's size squared, and at least the mean of the plan.
TEST(TaskPlan, TaskCostsAreSharesOfTheFilesAtLeastTheMean) {
    const std::vector<file_stamp> files = {regular(10), not_regular, regular(1000), regular(0)};
    const std::vector<planned_task> plan = {{0, 0, 1, task_input::named_file},
                                            {1, 0, 1, task_input::contents},
                                            {2, 0, 2, task_input::positions},
                                            {2, 1, 2, task_input::positions},
                                            {3, 0, 1, task_input::named_file}};
    const double mean = (100.0 + 2 * 500000.0) / 5;
    const std::vector<double> expected = {mean, mean, 500000.0, 500000.0, mean};
    EXPECT_EQ(task_costs(files, plan), expected);
    EXPECT_EQ(task_costs({not_regular}, {{0, 0, 1, task_input::contents}}),
              std::vector<double>{1.0});
}

}  // namespace
}  // namespace dislocorr
