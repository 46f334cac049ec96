// The window of a run: the block of mesh cells around zero separation that the run keeps, and
// the periodic grid of bins that finds the pairs able to reach it. A windowed run counts, maps
// and writes only these cells; each holds exactly the bytes of the same cell of the whole mesh.
#pragma once

#include <cstddef>
#include <optional>

#include "mesh/mesh_geometry.hpp"

namespace dislocorr {

// The kept cells [first, first + count) of one axis of the mesh.
struct window_axis {
    int first = 0;
    int count = 0;
    bool operator==(const window_axis&) const = default;
};

// The kept block: along each axis the cells whose centres lie within the half widths of zero
// separation. Cell k of an axis of N cells and length L is centred on (2k - N) L / (2N) (cell 0
// on the box edge), so the rule depends on |2k - N| alone and the block is closed under the
// mirror k -> N - k. half_width_x and half_width_y are the half widths asked for (WX, WY).
struct mesh_window {
    window_axis x;
    window_axis y;
    double half_width_x = 0.0;
    double half_width_y = 0.0;

    std::size_t cell_count() const {
        return static_cast<std::size_t>(x.count) * static_cast<std::size_t>(y.count);
    }
};

// The kept cells of an axis: those k with |2k - N| * L <= 2 W * N, compared in doubles (each
// side rounded once, the same for k and N - k). Nothing when no cell centre lies that close
// (W below half a cell on an odd mesh); the whole axis when W >= L / 2.
std::optional<window_axis> window_axis_of(const mesh_axis& axis, double half_width);

// The window of half widths W_x and W_y on the mesh, or nothing when an axis keeps no cell.
std::optional<mesh_window> make_mesh_window(const mesh_geometry& geometry, double half_width_x,
                                            double half_width_y);

// Whether the window keeps every cell of the mesh: such a run is the whole-mesh run.
bool covers_whole_mesh(const mesh_window& window, const mesh_geometry& geometry);

// The mirror image k -> N - k of global cell k on an axis of N cells (cell 0 its own).
constexpr int mirrored_cell(int k, int N) {
    return k == 0 ? 0 : N - k;
}

// The periodic grid of bins over the box that the windowed count sorts the positions into. A
// bin is at least the half width plus one mesh cell wide along each axis, so that every pair
// whose separation can fall into a kept cell lies in the same or a neighbouring bin; an axis
// with fewer than three such bins has one bin, the whole box.
struct bin_grid {
    int B_x = 1;
    int B_y = 1;
    double width_x = 0.0;  // L_x / B_x
    double width_y = 0.0;
    std::size_t bin_count() const {
        return static_cast<std::size_t>(B_x) * static_cast<std::size_t>(B_y);
    }
};
bin_grid bin_grid_of(const mesh_geometry& geometry, const mesh_window& window);

}  // namespace dislocorr
