#include "mesh/mesh_window.hpp"

#include <cmath>

namespace dislocorr {
namespace {

// Whether cells with |2k - N| = offset are kept.
bool offset_kept(int offset, double L, int N, double half_width) {
    return static_cast<double>(offset) * L <= (2.0 * half_width) * static_cast<double>(N);
}

// Bins along an axis of length L for pairs that reach up to reach: as many as fit, at least
// three or else one.
int bins_along(double L, double reach) {
    const double fitting = std::floor(L / reach);
    if (!(fitting >= 3.0)) return 1;
    // A bin count of more than 2^20 along an axis would only add empty bins.
    return fitting > 1048576.0 ? 1048576 : static_cast<int>(fitting);
}

}  // namespace

std::optional<window_axis> window_axis_of(const mesh_axis& axis, double half_width) {
    const double L = axis.L;
    const int N = axis.N;
    // The offsets |2k - N| of an axis are N mod 2, N mod 2 + 2, ... up to N (cell 0); the rule
    // grows with the offset, so the kept ones are those up to the largest kept.
    const int parity = N % 2;
    if (!offset_kept(parity, L, N, half_width)) return std::nullopt;
    int low = 0;                  // a kept step: offset parity + 2 * low
    int high = (N - parity) / 2;  // the steps run up to the offset N
    while (low < high) {
        const int middle = low + (high - low + 1) / 2;
        if (offset_kept(parity + 2 * middle, L, N, half_width)) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    const int largest = parity + 2 * low;
    if (largest >= N) return window_axis{0, N};
    return window_axis{(N - largest) / 2, largest + 1};
}

std::optional<mesh_window> make_mesh_window(const mesh_geometry& g, double half_width_x,
                                            double half_width_y) {
    const std::optional<window_axis> x = window_axis_of(g.x, half_width_x);
    const std::optional<window_axis> y = window_axis_of(g.y, half_width_y);
    if (!x || !y) return std::nullopt;
    return mesh_window{*x, *y, half_width_x, half_width_y};
}

bool covers_whole_mesh(const mesh_window& window, const mesh_geometry& g) {
    return window.x.count == g.x.N && window.y.count == g.y.N;
}

bin_grid bin_grid_of(const mesh_geometry& g, const mesh_window& window) {
    bin_grid grid;
    grid.B_x = bins_along(g.x.L, window.half_width_x + g.x.cell_size);
    grid.B_y = bins_along(g.y.L, window.half_width_y + g.y.cell_size);
    grid.width_x = g.x.L / grid.B_x;
    grid.width_y = g.y.L / grid.B_y;
    return grid;
}

}  // namespace dislocorr
