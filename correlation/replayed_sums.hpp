// The additions of -1.0 that a running sum misses while its cell is untouched. An untouched cell's
// estimate is exactly -1.0 (a count of zero), so a file whose pairs reach few cells need only add
// its touched cells, provided that the sums of the other cells later receive what they missed:
// the same additions, one after the other, as the chain of files would have made them. That chain
// is replayed here to the bit, mostly as one subtraction.
#pragma once

#include <cstdint>

namespace dislocorr {

// The sum after `steps` additions (-1.0) + sum in turn, with the bits of that chain of roundings.
//
// Every step of the chain is exact while its results are multiples of the sum's lowest bit (one,
// if that is coarser) within 2^53 of them; then the chain's result is the exact sum - steps, which
// one subtraction gives. Elsewhere (near 2^53 and beyond, or where a negative sum grows into the
// next binade and its lowest bit no longer fits) a step rounds; such a step at least doubles the
// lowest bit, so only a few steps are taken one at a time before the rest is one subtraction again
// or the sum no longer changes. A NaN or an infinity is what one step leaves of it.
double replay_additions_of_minus_one(double sum, std::uint64_t steps);

// The number of steps (-1.0) + sum from sum on that are all exact (at most 2^54); 0 for a NaN or
// an infinity.
std::uint64_t exact_steps_of_minus_one(double sum);

}  // namespace dislocorr
