#include "ranks/task_plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace dislocorr {

file_stamp stamp_of(const std::string& name) {
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    return {true, static_cast<std::uint64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec),
            static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

std::vector<file_stamp> stamp_files(const std::vector<std::string>& files) {
    std::vector<file_stamp> stamps;
    stamps.reserve(files.size());
    for (const std::string& file : files) stamps.push_back(stamp_of(file));
    return stamps;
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
