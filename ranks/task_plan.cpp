/*
 * Stamps the files with stat, turns the stamps into a list of tasks, and weighs those tasks. A
 * planned task names its file by position, so task_costs needs the same stamp vector the plan was
 * made from. Both functions take a file's size squared as its pair count and have to change
 * together.
 */
#include "ranks/task_plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <system_error>
#include <thread>

#include "workers/work_pool.hpp"

namespace dislocorr {

// A failed stat and anything but a regular file give the default stamp, so a missing file and a
// pipe compare equal.
file_stamp stamp_of(const std::string& name) {
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    return {true, static_cast<std::uint64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec),
            static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

// Alike in type by their meaning: the files and their stamps.
std::vector<file_stamp> stamp_files(const std::vector<std::string>& files, int threads) {
    std::vector<file_stamp> stamps(files.size());
    // The files are taken in runs, each by whichever thread asks next.
    constexpr std::size_t run = 64;
    std::atomic<std::size_t> next{0};
    const auto stamp_runs = [&] {
        // Each fetch_add hands out a different start, so no two threads write the same stamp. With
        // 700 files the last run starts at 640 and is cut to 60.
        for (std::size_t begin = next.fetch_add(run); begin < files.size();
             begin = next.fetch_add(run)) {
            const std::size_t end = std::min(files.size(), begin + run);
            for (std::size_t k = begin; k < end; ++k) stamps[k] = stamp_of(files[k]);
        }
    };
    // The calling thread works too, hence one less; 700 files on 16 threads get min(15, 10) = 10
    // helpers.
    const std::size_t wanted =
        std::min(static_cast<std::size_t>(std::max(threads, 1)) - 1, files.size() / run);
    std::vector<std::thread> helpers;
    helpers.reserve(wanted);  // a started thread is never dropped unjoined
    try {
        while (helpers.size() < wanted) helpers.push_back(start_thread(stamp_runs));
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    // The caller takes runs until none are left, so the stamps are complete even without helpers.
    stamp_runs();
    for (std::thread& helper : helpers) helper.join();
    return stamps;
}

std::vector<double> task_costs(const std::vector<file_stamp>& files,
                               const std::vector<planned_task>& plan) {
    std::vector<double> costs(plan.size(), 0.0);
    double total = 0.0;
    for (std::size_t k = 0; k < plan.size(); ++k) {
        const file_stamp& file = files[plan[k].file];
        const double size = file.regular ? static_cast<double>(file.size) : 0.0;
        costs[k] = size * size / static_cast<double>(plan[k].share_count);
        total += costs[k];
    }
    // Costs of 100, 0, 500000, 500000 and 0 have a mean of 200020, which lifts the three small
    // ones.
    const double mean = plan.empty() ? 0.0 : total / static_cast<double>(plan.size());
    for (double& cost : costs) cost = std::max({cost, mean, 1.0});
    return costs;
}

std::vector<planned_task> plan_tasks(const std::vector<file_stamp>& files, int slots) {
    std::vector<double> cost(files.size(), 0.0);
    double total_cost = 0.0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const double size = files[i].regular ? static_cast<double>(files[i].size) : 0.0;
        cost[i] = size * size;
        total_cost += cost[i];
    }
    const double share_cost = total_cost / (4.0 * slots);
    const double smallest_split_cost =
        static_cast<double>(smallest_split_file_bytes) * smallest_split_file_bytes;
    std::vector<planned_task> plan;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::uint32_t shares = 1;
        // The strict comparison keeps a run of zero total cost from dividing by zero below.
        if (cost[i] > share_cost && cost[i] >= smallest_split_cost) {
            shares = static_cast<std::uint32_t>(
                std::min(static_cast<double>(slots), std::ceil(cost[i] / share_cost)));
        }
        const task_input input = shares > 1         ? task_input::positions
                                 : files[i].regular ? task_input::named_file
                                                    : task_input::contents;
        for (std::uint32_t share = 0; share < shares; ++share) {
            plan.push_back({i, share, shares, input});
        }
    }
    return plan;
}

}  // namespace dislocorr
