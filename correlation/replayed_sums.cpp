#include "correlation/replayed_sums.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace dislocorr {

// Alike in type by their meaning: a sum and the number of additions replayed on it.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
double replay_additions_in_steps(double sum, std::uint64_t steps) {
    // A subtraction of k needs k itself exact: at most 2^53 at a time.
    constexpr std::uint64_t largest_exact_count = std::uint64_t{1} << 53;
    while (steps > 0) {
        if (!std::isfinite(sum)) return -1.0 + sum;
        const std::uint64_t exact = exact_steps_of_minus_one(sum);
        if (exact > 0) {
            const std::uint64_t k = std::min({steps, exact, largest_exact_count});
            sum = sum - static_cast<double>(k);
            steps -= k;
            continue;
        }
        const double next = -1.0 + sum;
        // Beyond 2^53 a step may leave the sum as it is, and then so do all that follow.
        if (next == sum) return sum;
        sum = next;
        --steps;
    }
    return sum;
}

}  // namespace dislocorr
