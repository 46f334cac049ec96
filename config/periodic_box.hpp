// Positions and the periodic box: the reduction into [0, L) and the test for positions that lie
// too far apart for the single periodic wrap of the pair separations.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/types.hpp"

namespace dislocorr {

struct box_lengths {
    double L_x;
    double L_y;
};

// v shifted by a whole number of box lengths into [0, L); a value already there comes back
// unchanged, bit for bit.
double reduce_into_box(double v, double L);
void reduce_into_box(std::vector<pos2d>& positions, box_lengths box);

struct coordinate_range {
    double lowest;
    double highest;
};

// The smallest and largest x (or y) of the positions of both lists; nullopt when there are none.
std::optional<coordinate_range> range_of_x(std::span<const pos2d> a, std::span<const pos2d> b);
std::optional<coordinate_range> range_of_y(std::span<const pos2d> a, std::span<const pos2d> b);

// Whether two coordinates of the range lie so far apart (1.5 L or more) that one shift by L
// leaves their separation outside [-L/2, L/2), so that it is clamped into an edge cell instead
// of taking its minimum image. The comparison is exact: a range exactly 1.5 L wide is beyond.
bool beyond_single_wrap(coordinate_range range, double L);

}  // namespace dislocorr
