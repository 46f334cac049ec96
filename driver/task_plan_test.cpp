#include "driver/task_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "process_runner.hpp"

namespace dislocorr {
namespace {

// The plan that gives file k expected_shares[k] shares, files in order, shares in order.
std::vector<planned_task> plan_with_shares(const std::vector<std::uint32_t>& expected_shares) {
    std::vector<planned_task> plan;
    for (std::size_t file = 0; file < expected_shares.size(); ++file) {
        for (std::uint32_t share = 0; share < expected_shares[file]; ++share) {
            plan.push_back({file, share, expected_shares[file]});
        }
    }
    return plan;
}

TEST(TaskPlan, SplitsOnlyFilesThatDominateTheRun) {
    struct plan_case {
        const char* name;
        std::vector<std::uintmax_t> sizes;
        int slots;
        std::vector<std::uint32_t> shares;
    };
    // A file's cost is its size squared; it is split when it costs more than a quarter of the
    // run's cost per slot and is at least 16384 bytes long, into about that cost, at most one
    // share per slot.
    const plan_case cases[] = {
        {"no files", {}, 4, {}},
        {"equal small files", {1000, 1000, 1000}, 8, {1, 1, 1}},
        {"one large file among small ones, capped at the slots",
         {100000, 1000, 1000},
         8,
         {8, 1, 1}},
        {"two equal large files", {20000, 20000}, 4, {4, 4}},
        {"four large files on two slots: two shares each",
         {30000, 30000, 30000, 30000},
         2,
         {2, 2, 2, 2}},
        {"one slot never splits", {100000}, 1, {1}},
        {"dominant but shorter than 16384 bytes", {16000, 10}, 4, {1, 1}},
        {"exactly 16384 bytes", {16384}, 4, {4}},
        {"a file without a size costs nothing", {0, 20000}, 3, {1, 3}},
        {"only files without a size", {0, 0}, 4, {1, 1}},
    };
    for (const plan_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan_tasks(c.sizes, c.slots), plan_with_shares(c.shares));
    }
}

TEST(TaskPlan, FileSizesAreZeroForFilesWithoutOne) {
    const testing_support::temporary_directory work;
    const std::string file = (work.path() / "conf.txt").string();
    testing_support::write_file_bytes(file, std::string(1234, 'x'));
    const std::vector<std::uintmax_t> sizes =
        file_sizes({file, (work.path() / "missing.txt").string(), file});
    EXPECT_EQ(sizes, (std::vector<std::uintmax_t>{1234, 0, 1234}));
}

}  // namespace
}  // namespace dislocorr
