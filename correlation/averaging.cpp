#include "correlation/averaging.hpp"

#include <cstddef>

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
    double integral = 0.0;
    for (int iy = 0; iy < map.N_y; ++iy) {
        for (int ix = 0; ix < map.N_x; ++ix) integral = (map(ix, iy) / cell_count) + integral;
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
