#include "correlation/symmetrise.hpp"

namespace dislocorr {
namespace {

double symmetrised_cell(const cell_map& M, int ix, int iy) {
    const int N_x = M.N_x;
    const int N_y = M.N_y;
    if (ix >= 1 && iy >= 1) {
        return 0.25 * (((M(ix, iy) + M(N_x - ix, N_y - iy)) + M(N_x - ix, iy)) + M(ix, N_y - iy));
    }
    if (ix >= 1) return 0.5 * (M(ix, 0) + M(N_x - ix, 0));
    if (iy >= 1) return 0.5 * (M(0, iy) + M(0, N_y - iy));
    return M(0, 0);
}

}  // namespace

void symmetrise_map(const cell_map& M, cell_map& out) {
    const int N_x = M.N_x;
    const int N_y = M.N_y;
    for (int ix = 0; ix < N_x; ++ix) {
        out(ix, 0) = symmetrised_cell(M, ix, 0);
        if (ix == 0) {
            for (int iy = 1; iy < N_y; ++iy) out(0, iy) = symmetrised_cell(M, 0, iy);
            continue;
        }
        // The inner cells of a row, written out so that the loop runs without branches.
        const double* row = &M.cells[cell_index(ix, 0, N_y)];
        const double* mirror_row = &M.cells[cell_index(N_x - ix, 0, N_y)];
        double* result = &out.cells[cell_index(ix, 0, N_y)];
        for (int iy = 1; iy < N_y; ++iy) {
            result[iy] =
                0.25 * (((row[iy] + mirror_row[N_y - iy]) + mirror_row[iy]) + row[N_y - iy]);
        }
    }
}

void symmetrise_maps(run_maps& maps) {
    for (const pair_kind kind : pair_kinds)
        symmetrise_map(maps.plain[kind], maps.symmetrised[kind]);
}

}  // namespace dislocorr
