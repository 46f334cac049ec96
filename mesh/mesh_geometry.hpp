// The periodic box and the mesh of separations, with the constants that binning derives from
// them, computed once per run so that every thread and every rank uses the same bits.
#pragma once

namespace dislocorr {

// One axis of the box and its mesh: the length L of the box along it, cut into N cells.
struct mesh_axis {
    double L;
    double half_L;     // 0.5 * L
    double cell_size;  // L / N
    int N;
};

// Requires a finite positive length and N >= 1.
mesh_axis make_mesh_axis(double L, int N);

struct mesh_geometry {
    mesh_axis x;
    mesh_axis y;
};

// Requires finite positive lengths, N_x, N_y >= 1 and N_x * N_y within int range; the command
// line checks them where they enter. The arguments come in the command line's order.
mesh_geometry make_mesh_geometry(double L_x, double L_y, int N_x, int N_y);

}  // namespace dislocorr
