/*
 * Plans the work of a run by estimated cost: file sizes are squared into costs, and each file
 * becomes one task or several equal shares, in file order.
 */
#include "driver/task_plan.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace dislocorr {

std::vector<std::uintmax_t> file_sizes(const std::vector<std::string>& files) {
    std::vector<std::uintmax_t> sizes;
    sizes.reserve(files.size());
    for (const std::string& file : files) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(file, error);
        // On failure file_size returns the largest value of its type, which would dwarf every real
        // cost.
        sizes.push_back(error ? 0 : size);
    }
    return sizes;
}

std::vector<planned_task> plan_tasks(const std::vector<std::uintmax_t>& sizes, int slots) {
    std::vector<double> cost(sizes.size(), 0.0);
    double total_cost = 0.0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        cost[i] = static_cast<double>(sizes[i]) * static_cast<double>(sizes[i]);
        total_cost += cost[i];
    }
    const double share_cost = total_cost / (4.0 * slots);
    const double smallest_split_cost =
        static_cast<double>(smallest_split_file_bytes) * smallest_split_file_bytes;
    std::vector<planned_task> plan;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::uint32_t shares = 1;
        if (cost[i] > share_cost && cost[i] >= smallest_split_cost) {
            // Two files of 20000 bytes on 4 slots cost 4e8 each; share_cost is 8e8 / 16 = 5e7, so
            // each asks for 8 shares and gets 4.
            shares = static_cast<std::uint32_t>(
                std::min(static_cast<double>(slots), std::ceil(cost[i] / share_cost)));
        }
        for (std::uint32_t share = 0; share < shares; ++share) plan.push_back({i, share, shares});
    }
    return plan;
}

}  // namespace dislocorr
