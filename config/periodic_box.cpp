#include "config/periodic_box.hpp"

#include <algorithm>
#include <cmath>

namespace dislocorr {
namespace {

template <typename Coordinate>
std::optional<coordinate_range> range_of(std::span<const pos2d> a, std::span<const pos2d> b,
                                         Coordinate coordinate) {
    std::optional<coordinate_range> range;
    for (const std::span<const pos2d> positions : {a, b}) {
        for (const pos2d& p : positions) {
            const double v = coordinate(p);
            if (!range) {
                range = coordinate_range{v, v};
            } else {
                range->lowest = std::min(range->lowest, v);
                range->highest = std::max(range->highest, v);
            }
        }
    }
    return range;
}

// a + b as its rounded value and the rounding error: rounded + error is a + b exactly (Knuth's
// two-sum, exact in binary floating point without overflow).
struct exact_sum {
    double rounded;
    double error;
};

exact_sum exact_sum_of(double a, double b) {
    const double rounded = a + b;
    const double b_part = rounded - a;
    const double a_part = rounded - b_part;
    return {rounded, (a - a_part) + (b - b_part)};
}

}  // namespace

double reduce_into_box(double v, double L) {
    if (v >= 0.0 && v < L) return v;
    // fmod is exact; only the shift of a negative remainder rounds.
    double r = std::fmod(v, L);
    if (r < 0.0) r += L;
    // A remainder just below zero can round up to L, the periodic image of 0.
    return r < L ? r : 0.0;
}

void reduce_into_box(std::vector<pos2d>& positions, box_lengths box) {
    for (pos2d& p : positions) {
        p.x = reduce_into_box(p.x, box.L_x);
        p.y = reduce_into_box(p.y, box.L_y);
    }
}

std::optional<coordinate_range> range_of_x(std::span<const pos2d> a, std::span<const pos2d> b) {
    return range_of(a, b, [](const pos2d& p) { return p.x; });
}

std::optional<coordinate_range> range_of_y(std::span<const pos2d> a, std::span<const pos2d> b) {
    return range_of(a, b, [](const pos2d& p) { return p.y; });
}

bool beyond_single_wrap(coordinate_range range, double L) {
    // Exactly highest - lowest >= 1.5 L, as the documentation states it. The rounded difference
    // alone decides a borderline range wrongly (-3.22 and 6.44 for L = 6.44 lie exactly 1.5 L
    // apart as doubles, while (6.44 - -3.22) - 6.44 rounds below 3.22), so each side is taken
    // as a rounded sum and its exact error.
    const exact_sum width = exact_sum_of(range.highest, -range.lowest);
    if (std::isinf(width.rounded)) return true;
    const exact_sum reach = exact_sum_of(L, 0.5 * L);
    // Rounding is monotonic, so the rounded values order the exact ones unless they are equal.
    if (width.rounded != reach.rounded) return width.rounded > reach.rounded;
    return width.error >= reach.error;
}

}  // namespace dislocorr
