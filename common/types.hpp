// Shared vocabulary of dislocorr: positions and the nested matrices of the matrix-file library.
#pragma once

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

}  // namespace dislocorr
