// Binning of one separation component: the periodic wrap and the cell along one axis. Every
// pair kernel, scalar and SIMD, performs exactly these IEEE operations in this order.
#pragma once

#include "mesh/mesh_geometry.hpp"

namespace dislocorr {

// Minimum-image wrap of one coordinate difference: a single shift by L, so [-3L/2, 3L/2) comes
// out in [-L/2, L/2); exactly +L/2 becomes -L/2.
inline double normdist(double d, double L) {
    const double h = 0.5 * L;
    if (-h > d) return d + L;
    if (d < h) return d;
    return d - L;
}

// Cell of a wrapped separation w along an axis of N cells. Cell k (1 <= k < N) is centred on
// -L/2 + k * cell_size; cell 0 is centred on the box edge, so the top half cell folds into it.
// Separations still outside the box after the wrap clamp to cell 0 (below) or N - 1 (above).
inline int mesh_bin(double w, const mesh_axis& axis) {
    const double half_L = axis.half_L;
    const double cell_size = axis.cell_size;
    if (w < -half_L || w != w) return 0;
    if (w >= half_L) return axis.N - 1;
    const double t = (w + half_L) + (0.5 * cell_size);
    const double q = t / cell_size;
    // q >= N means the top half cell; compared in double so that the int conversion never
    // overflows.
    if (!(q < static_cast<double>(axis.N))) return 0;
    return static_cast<int>(q);
}

// Cell of a raw coordinate difference d along the axis: the wrap, then the cell.
inline int mesh_cell(double d, const mesh_axis& axis) {
    return mesh_bin(normdist(d, axis.L), axis);
}

}  // namespace dislocorr
