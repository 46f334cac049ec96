// One-dimensional profiles of a map: the radial profile (annuli one cell wide around zero
// separation, out to half the shorter box side), the angular profile in a ring (sectors counted
// counterclockwise from the +x axis) and the cuts along x and y through zero separation. Each bin
// is the mean of the cells whose centres lie in it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mesh/cell_map.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/mesh_window.hpp"

namespace dislocorr {

enum class profile_kind { radial, angular, cut_x, cut_y };

inline constexpr std::array<profile_kind, 4> profile_kinds = {
    profile_kind::radial, profile_kind::angular, profile_kind::cut_x, profile_kind::cut_y};

// "radial", "angular", "cut_x", "cut_y": the middle of a profile file's name.
std::string_view profile_name(profile_kind kind);
// "r", "angle_deg", "x", "y": the name of a profile file's first column.
std::string_view profile_centre_name(profile_kind kind);

// The ring of the angular profile: the cells with inner <= r < outer, in sectors of 360 / sectors
// degrees centred on 0, 360 / sectors, ... degrees.
struct profile_ring {
    double inner = 0.0;
    double outer = 0.0;
    int sectors = 8;
};

// The near field when none is given: a sixteenth of the shorter box side, and at least the larger
// cell size, so that every mesh has cells in it. The disc of the per-file series and the ring of
// the angular profile.
double default_near_radius(const mesh_geometry& geometry);

// The ring when none is given: the near field, where the pairs of dipoles and walls are, in
// eight sectors. (The whole disc averages their few cells away among the many far ones.)
profile_ring default_ring(const mesh_geometry& geometry);

// The bins of one profile on one mesh: their centres, how many cells each holds, and the cells
// themselves as (flat cell index, bin) in ascending cell order, the order of every bin's sum.
// A bin's sum is four interleaved partial sums (member k into sum k mod 4), kept bin by bin: the
// partial sum of member k is slot 4 * bin + k mod 4 of the partial sums.
struct profile_layout {
    struct member {
        std::uint32_t cell;
        std::uint32_t bin;
    };
    std::vector<double> centres;
    std::vector<int> cell_counts;
    std::vector<member> members;

    // The members again as windows of four lanes, from runs of consecutive cells in one bin:
    // lane j of a window holds the member k with k mod 4 = j, so a window adds to the bin's four
    // partial sums at once what profile_of adds one by one; a lane without a member adds +0.0,
    // which changes no partial sum (a sum that starts at +0.0 never becomes -0.0). A window starts
    // at the cell of its lane 0 (a member's cell is never below its index, so never below cell 0)
    // and leaves out the lanes of its mask's clear bits. The windows are ordered by bin, each bin's
    // in member order.
    struct window {
        std::uint32_t first_cell;
        std::uint32_t bin_and_lanes;  // bin * 16 + lanes, bit j of lanes: lane j holds a member

        std::uint32_t bin() const { return bin_and_lanes >> 4; }
        std::uint32_t lanes() const { return bin_and_lanes & 15u; }
    };
    std::vector<window> windows;
    // The members again as groups of four lanes for profiles_of_interleaved, which loads any
    // cell into any lane: lane j of a bin's groups takes the bin's members k with k mod 4 = j one
    // after the other, so each partial sum gets its members in their order, in as few groups as
    // the bin's fullest lane has members. A lane without a member reads the cell of zeros after
    // the last cell. Ordered by bin.
    struct lane_group {
        std::uint32_t bin;
        std::array<std::uint32_t, 4> cells;
    };
    std::vector<lane_group> lane_groups;
    // The index among all the layout's members of members[0]: a member's partial sum is its
    // index among them all mod 4, also where the members are those of a run of cells only
    // (cells_of_layout).
    std::size_t first_member = 0;

    std::size_t bin_count() const { return centres.size(); }
    std::size_t slot_count() const { return 4 * bin_count(); }
};

profile_layout make_profile_layout(const mesh_geometry& geometry, profile_kind kind,
                                   const profile_ring& ring);

// The layout over the kept block of a window (cell (r, c) at r * count_y + c): the bins of
// the whole mesh's layout, with the kept cells in them, but the radial profile ends at the
// window's inscribed radius, the smaller half width. A bin inside the window holds the cells
// of the whole mesh's bin in their order, so it has the same mean to the bit.
profile_layout make_window_profile_layout(const mesh_geometry& geometry, const mesh_window& window,
                                          profile_kind kind, const profile_ring& ring);

// The members of a layout whose cells lie in [begin, end), for a run of cells that continues
// the partial sums that the runs before it began: they keep their bins and partial sums, their
// cells are moved to cell - begin + offset (offset at least 3, so that no window starts before
// 0), and a lane group's lane without a member reads cell zero_cell. The bins are the layout's.
profile_layout cells_of_layout(const profile_layout& layout, std::size_t begin, std::size_t end,
                               std::size_t offset, std::uint32_t zero_cell);

// The inscribed radius of a window, and the ring when none is given: 0 to it, eight sectors.
double window_radius(const mesh_window& window);
profile_ring default_window_ring(const mesh_window& window);

// The bin means of a map's cells: each bin the sum of its cells divided by their number; nan for
// a bin without cells. The members are summed in their order into four interleaved partial sums
// per bin (member k into sum k mod 4), combined as ((s0 + s1) + (s2 + s3)): long runs of cells in
// one bin then do not wait on each other. out has bin_count() values; sums is scratch.
void profile_of(const profile_layout& layout, const std::vector<double>& cells,
                std::vector<double>& sums, std::vector<double>& out);

// profile_of through the windows, four members a vector where AVX2 runs: the same additions in
// the same order, so the same bits.
void profile_of_windows(const profile_layout& layout, std::span<const double> cells,
                        std::vector<double>& sums, std::vector<double>& out);

// Adds the values of the layout's members (cells[member cell]) to the partial sums of one map
// (slot_count() of them, as profile_of fills them), through the windows where AVX2 runs: the
// sums may have been begun by the runs of cells before the layout's.
void add_to_partial_sums(const profile_layout& layout, std::span<const double> cells, double* sums);

// Four maps side by side, as the profiles of four files at once read them: cell c of map f at
// 4 * c + f, then one cell of zeros (4 * cells to 4 * cells + 3) for the lanes of a window
// without a member; interleaved_size(cells) values.
constexpr std::size_t interleaved_size(std::size_t cells) {
    return 4 * (cells + 1);
}
void interleave_maps(const double* const (&maps)[4], std::size_t cells, double* out);

// The partial sums of profile_of for each of four interleaved maps, slot s of map f at
// 4 * s + f: a window adds the four maps' values of its cells to its bin's partial sums, lane by
// lane, so every map's sums have the bits of its profile_of; one vector load gives a cell of
// all four maps. sums gets 4 * slot_count() values.
void profiles_of_interleaved(const profile_layout& layout, const double* maps,
                             std::vector<double>& sums);

// add_to_partial_sums for four interleaved maps (as interleave_maps lays them out), map f's
// partial sums at sums[f]: the additions of profiles_of_interleaved, so the same bits.
void add_interleaved_to_partial_sums(const profile_layout& layout, const double* maps,
                                     double* const (&sums)[4]);

// The bin means from partial sums (slot_count() of them, stride apart) filled as profile_of
// fills them.
void bin_means_of(const profile_layout& layout, const double* sums, std::vector<double>& out,
                  std::size_t stride = 1);

// The separation at the centre of cell k along the axis: (k - N/2) cells, so cell 0 lies on the
// box edge -L/2 and, for even N, cell N/2 on zero.
double cell_centre(int k, const mesh_axis& axis);

}  // namespace dislocorr
