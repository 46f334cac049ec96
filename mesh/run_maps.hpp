// The six maps of a run and their integrals: per kind of pair, the plain map (the sum of the
// files' estimates, then their mean) and its mirror-symmetrised copy.
#pragma once

#include "mesh/cell_map.hpp"
#include "mesh/pair_kind.hpp"

namespace dislocorr {

struct run_maps {
    per_kind<cell_map> plain;
    per_kind<cell_map> symmetrised;
};

struct run_integrals {
    per_kind<double> plain;
    per_kind<double> symmetrised;
};

// All six maps of zeros on an N_x x N_y mesh, allocated before the first file is read, so that a
// mesh too large for memory fails at once and not after the counting.
inline run_maps make_run_maps(int N_x, int N_y) {
    run_maps maps;
    for (const pair_kind kind : pair_kinds) {
        maps.plain[kind] = cell_map(N_x, N_y);
        maps.symmetrised[kind] = cell_map(N_x, N_y);
    }
    return maps;
}

}  // namespace dislocorr
