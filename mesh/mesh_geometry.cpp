#include "mesh/mesh_geometry.hpp"

namespace dislocorr {

mesh_geometry make_mesh_geometry(double L_x, double L_y, int N_x, int N_y) {
    mesh_geometry geometry{};
    geometry.L_x = L_x;
    geometry.L_y = L_y;
    geometry.N_x = N_x;
    geometry.N_y = N_y;
    geometry.half_L_x = 0.5 * L_x;
    geometry.half_L_y = 0.5 * L_y;
    geometry.cell_size_x = L_x / static_cast<double>(N_x);
    geometry.cell_size_y = L_y / static_cast<double>(N_y);
    return geometry;
}

}  // namespace dislocorr
