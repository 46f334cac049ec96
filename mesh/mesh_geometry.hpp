// The periodic box and the mesh of separations, with the constants that binning derives from
// them, computed once per run so that every thread and every rank uses the same bits.
#pragma once

namespace dislocorr {

struct mesh_geometry {
    double L_x;
    double L_y;
    int N_x;
    int N_y;
    double half_L_x;     // 0.5 * L_x
    double half_L_y;     // 0.5 * L_y
    double cell_size_x;  // L_x / N_x
    double cell_size_y;  // L_y / N_y
};

// Requires finite positive lengths, N_x, N_y >= 1 and N_x * N_y within int range; the command
// line checks them where they enter.
mesh_geometry make_mesh_geometry(double L_x, double L_y, int N_x, int N_y);

}  // namespace dislocorr
