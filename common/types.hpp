// Shared vocabulary of dislocorr: positions, the nested matrices and the per-file position lists.
#pragma once

#include <cstdint>
#include <vector>

namespace dislocorr {

// One dislocation position in the periodic box.
struct pos2d {
    double x;
    double y;
};

using double_vector = std::vector<double>;

// Rows of equal length; the first index is the row (for maps: the x cell), the second the column.
using double_matrix = std::vector<double_vector>;

using int_matrix = std::vector<std::vector<std::int32_t>>;

// Positions of one sign for one configuration, per group. Only group 0 is ever filled.
using dislocation_lists = std::vector<std::vector<pos2d>>;

}  // namespace dislocorr
