#include "correlation/replayed_sums.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace dislocorr {

std::uint64_t exact_steps_of_minus_one(double sum) {
    if (!std::isfinite(sum)) return 0;
    constexpr std::int64_t two_53 = std::int64_t{1} << 53;
    // sum = n * 2^shift with shift <= 0: the steps give multiples of 2^shift, which are exact while
    // they stay within 2^53 * 2^shift of zero. Coming down from sum, the bound that matters is the
    // lower one; the upper one matters only for the first step of a sum above 2^53.
    if (sum > 0x1p53 || sum <= -0x1p53) return 0;
    // Every whole number from 2^53 down to -2^53.
    if (sum == 0x1p53) return std::uint64_t{1} << 54;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(sum);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int exponent = -1074;  // sum = mantissa * 2^exponent
    if (biased != 0) {
        mantissa |= std::uint64_t{1} << 52;
        exponent = biased - 1075;
    }
    if (mantissa == 0) return static_cast<std::uint64_t>(two_53);  // a zero steps as a whole number
    const int low = std::countr_zero(mantissa);
    mantissa >>= low;
    exponent += low;
    std::int64_t n = static_cast<std::int64_t>(mantissa);
    if (exponent >= 0) {
        // A whole number below 2^53: the multiples of one.
        n <<= exponent;
        exponent = 0;
    }
    if (sum < 0) n = -n;
    // The steps k with n - k * 2^-exponent >= -2^53, as n + 2^53 >= 0 here.
    const int shift = -exponent;
    if (shift >= 63) return 0;
    return static_cast<std::uint64_t>((n + two_53) >> shift);
}

double replay_additions_of_minus_one(double sum, std::uint64_t steps) {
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
