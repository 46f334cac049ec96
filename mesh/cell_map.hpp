// A map over the N_x x N_y cells of the separation mesh: one flat array of doubles, cell
// (ix, iy) at ix * N_y + iy, the layout of the pair histograms it is computed from.
#pragma once

#include <cstddef>
#include <vector>

namespace dislocorr {

// The flat position of cell (ix, iy) on a mesh of N_y cells along y.
constexpr std::size_t cell_index(int ix, int iy, int N_y) {
    return static_cast<std::size_t>(ix) * static_cast<std::size_t>(N_y) +
           static_cast<std::size_t>(iy);
}

struct cell_map {
    int N_x = 0;
    int N_y = 0;
    std::vector<double> cells;

    cell_map() = default;
    cell_map(int n_x, int n_y)
        : N_x(n_x),
          N_y(n_y),
          cells(static_cast<std::size_t>(n_x) * static_cast<std::size_t>(n_y), 0.0) {}

    double& operator()(int ix, int iy) { return cells[cell_index(ix, iy, N_y)]; }
    double operator()(int ix, int iy) const { return cells[cell_index(ix, iy, N_y)]; }

    // N_x * N_y as a double, the normaliser of the estimates and the integrals.
    double cell_count() const { return static_cast<double>(cells.size()); }

    bool operator==(const cell_map&) const = default;
};

}  // namespace dislocorr
