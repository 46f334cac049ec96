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
    // The binning wraps a separation d >= L/2 once, to d - L; the widest separation of the range
    // still lies at or beyond L/2 after that exactly when this holds.
    const double widest = range.highest - range.lowest;
    return widest - L >= 0.5 * L;
}

}  // namespace dislocorr
