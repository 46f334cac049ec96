// The additions of -1.0 that a running sum misses while its cell is untouched. An untouched cell's
// estimate is exactly -1.0 (a count of zero), so a file whose pairs reach few cells need only add
// its touched cells, provided that the sums of the other cells later receive what they missed:
// the same additions, one after the other, as the chain of files would have made them. That chain
// is replayed here to the bit, mostly as one subtraction.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace dislocorr {

// The number of steps (-1.0) + sum from sum on that are all exact (at most 2^54); 0 for a NaN or
// an infinity. Inline: it is the test that most replays pass.
inline std::uint64_t exact_steps_of_minus_one(double sum) {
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

// Whether a chain of (-1.0) + sum from sum down to d, which one subtraction would round by
// error, rounds exactly once on the way, to the same bits as that subtraction: for a replay
// within 2^53 of zero whose subtraction is not exact.
//
// An error of half d's ulp makes the exact sum - steps an odd multiple of that half, so it is
// the sum's lowest bit u: every value down to 2^53 u in magnitude is exact, the one step that
// passes it ties and rounds to even, and every step after it is exact again within d's binade
// (steps of one are multiples of 2u). The one subtraction ties the same way where the steps left
// after that rounding are a multiple of 4u, that is every whole number where u <= 1/4: both
// round to the even multiple of 2u, which a whole multiple of 4u apart keeps even. Any other
// error means a second binade with a coarser ulp on the way, and its rounding may go otherwise.
// Alike in type by their meaning: the subtraction's result and its rounding error.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
inline bool rounds_once_on_the_way(double d, double error) {
    const double magnitude = std::fabs(error);
    if (magnitude > 0.25) return false;
    // 2^exponent of d (zero for a subnormal d, whose error is never a half ulp here).
    constexpr std::uint64_t exponent_bits = 0x7ff0000000000000;
    const double binade = std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) & exponent_bits);
    return magnitude == binade * 0x1p-53;
}

// replay_additions_of_minus_one where a step on the way rounds.
double replay_additions_in_steps(double sum, std::uint64_t steps);

// The sum after `steps` additions (-1.0) + sum in turn, with the bits of that chain of roundings.
//
// Every step of the chain is exact while its results are multiples of the sum's lowest bit (one,
// if that is coarser) within 2^53 of them; then the chain's result is the exact sum - steps, which
// one subtraction gives, and so it is where a falling sum crosses into one binade whose ulp is
// twice its lowest bit (rounds_once_on_the_way). Elsewhere (near 2^53 and beyond, or where a
// negative sum grows into the next binade and its lowest bit no longer fits) a step rounds; such a
// step at least doubles the lowest bit, so only a few steps are taken one at a time before the rest
// is one subtraction again or the sum no longer changes. A NaN or an infinity is what one step
// leaves of it.
inline double replay_additions_of_minus_one(double sum, std::uint64_t steps) {
    if (steps == 0) return sum;
    // The usual case, tested without looking at the bits: within 2^53 of zero the steps are exact
    // exactly when sum - steps is (each result between sum and sum - steps is a multiple of the
    // same lowest bit and no larger), which the error of the one subtraction tells, in its
    // two-sum form (exact in round-to-nearest).
    if (steps <= (std::uint64_t{1} << 53)) {
        const double m = static_cast<double>(steps);
        const double d = sum - m;
        if (std::fabs(sum) <= 0x1p53 && std::fabs(d) <= 0x1p53) {
            const double m_part = d - sum;
            const double sum_part = d - m_part;
            const double error = (sum - sum_part) + (-m - m_part);
            if (error == 0.0 || rounds_once_on_the_way(d, error)) return d;
        }
    }
    return replay_additions_in_steps(sum, steps);
}

}  // namespace dislocorr
