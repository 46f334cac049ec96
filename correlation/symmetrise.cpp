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

void symmetrise_maps(run_maps& maps) {
    for (const pair_kind kind : pair_kinds) {
        const cell_map& map = maps.plain[kind];
        cell_map& result = maps.symmetrised[kind];
        for (int ix = 0; ix < map.N_x; ++ix) {
            for (int iy = 0; iy < map.N_y; ++iy) result(ix, iy) = symmetrised_cell(map, ix, iy);
        }
    }
}

}  // namespace dislocorr
