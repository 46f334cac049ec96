#include "correlation/averaging.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace dislocorr {

void average_map(cell_map& sums, int valid_file_count) {
    const double files = static_cast<double>(valid_file_count);
    for (double& cell : sums.cells) cell = cell / files;
}

void average_maps(per_kind<cell_map>& sums, int valid_file_count) {
    for (const pair_kind kind : pair_kinds) average_map(sums[kind], valid_file_count);
}

double integral_of(const cell_map& map) {
    const double cell_count = map.cell_count();
    // The sum runs down each column (iy outer, ix inner), a stride of N_y cells: on a fine mesh
    // nearly every step would load a line and a page of its own. So a strip of columns is
    // first copied out row by row, a line a row, and summed from the copy in the same order
    // (the divisions there, where they overlap the chain of additions).
    constexpr int strip = 8;
    std::vector<double> columns(static_cast<std::size_t>(map.N_x) * strip);
    double integral = 0.0;
    for (int first = 0; first < map.N_y; first += strip) {
        const int width = std::min(strip, map.N_y - first);
        for (int ix = 0; ix < map.N_x; ++ix) {
            const double* row = &map.cells[cell_index(ix, first, map.N_y)];
            for (int j = 0; j < width; ++j) {
                columns[static_cast<std::size_t>(j) * static_cast<std::size_t>(map.N_x) +
                        static_cast<std::size_t>(ix)] = row[j];
            }
        }
        for (const double value : std::span<const double>(columns).first(
                 static_cast<std::size_t>(width) * static_cast<std::size_t>(map.N_x))) {
            integral = (value / cell_count) + integral;
        }
    }
    return integral;
}

double mean_of_cells(const cell_map& map) {
    double partial[4] = {0.0, 0.0, 0.0, 0.0};
    const std::size_t count = map.cells.size();
    const std::size_t whole = count - count % 4;
    for (std::size_t cell = 0; cell < whole; cell += 4) {
        for (std::size_t j = 0; j < 4; ++j) partial[j] = partial[j] + map.cells[cell + j];
    }
    for (std::size_t cell = whole; cell < count; ++cell) {
        partial[cell - whole] = partial[cell - whole] + map.cells[cell];
    }
    return ((partial[0] + partial[1]) + (partial[2] + partial[3])) / map.cell_count();
}

run_integrals integrals_of(const run_maps& maps) {
    run_integrals integrals;
    for (const pair_kind kind : pair_kinds) {
        integrals.plain[kind] = integral_of(maps.plain[kind]);
        integrals.symmetrised[kind] = integral_of(maps.symmetrised[kind]);
    }
    return integrals;
}

}  // namespace dislocorr
