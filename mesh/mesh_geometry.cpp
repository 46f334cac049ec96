/*
 * Derives each axis's half length and cell size, converting N to double before it divides.
 */
#include "mesh/mesh_geometry.hpp"

namespace dislocorr {

mesh_axis make_mesh_axis(double L, int N) {
    return {L, 0.5 * L, L / static_cast<double>(N), N};
}

mesh_geometry make_mesh_geometry(double L_x, double L_y, int N_x, int N_y) {
    return {make_mesh_axis(L_x, N_x), make_mesh_axis(L_y, N_y)};
}

}  // namespace dislocorr
