#include "correlation/profiles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dislocorr {
namespace {

// Distances and angles are compared in units of the bin width; a centre within this fraction of
// a width from a boundary counts as lying on it, so that rounding in the centre's coordinates
// never decides which side of a boundary a cell falls on.
constexpr double boundary_tolerance = 1e-9;

bool on_boundary(double t, double boundary) {
    return std::abs(t - boundary) <= boundary_tolerance * std::max(1.0, std::abs(boundary));
}

// The bin of t in bins of width 1 from 0: floor(t), or the next bin when t lies on its lower
// boundary. A centre on a boundary therefore belongs to the bin that begins there.
long long bin_of(double t) {
    const double below = std::floor(t);
    if (on_boundary(t, below + 1.0)) return static_cast<long long>(below) + 1;
    return static_cast<long long>(below);
}

struct centre {
    double x;
    double y;
};

// The cells a layout is made over: the whole mesh, or the kept block of a window, whose cell
// (r, c) is mesh cell (x.first + r, y.first + c) at flat index r * y.count + c. The radial
// profile reaches out to radius.
struct profile_region {
    const mesh_geometry& geometry;
    window_axis x;
    window_axis y;
    double radius;
};

profile_region whole_mesh_region(const mesh_geometry& geometry) {
    return {
        geometry, {0, geometry.x.N}, {0, geometry.y.N}, 0.5 * std::min(geometry.x.L, geometry.y.L)};
}

centre centre_of(const mesh_geometry& geometry, int ix, int iy) {
    return {cell_centre(ix, geometry.x), cell_centre(iy, geometry.y)};
}

double annulus_width(const mesh_geometry& geometry) {
    return std::min(geometry.x.cell_size, geometry.y.cell_size);
}

double distance(centre c) {
    return std::sqrt(c.x * c.x + c.y * c.y);
}

// Adds the cells of the mesh, in ascending flat order, to the bins that bin_for gives (a negative
// bin leaves a cell out).
template <typename bin_function>
void add_members(profile_layout& layout, const profile_region& region, bin_function bin_for) {
    for (int r = 0; r < region.x.count; ++r) {
        for (int c = 0; c < region.y.count; ++c) {
            const long long bin =
                bin_for(centre_of(region.geometry, region.x.first + r, region.y.first + c));
            if (bin < 0) continue;
            layout.members.push_back({static_cast<std::uint32_t>(cell_index(r, c, region.y.count)),
                                      static_cast<std::uint32_t>(bin)});
            ++layout.cell_counts[static_cast<std::size_t>(bin)];
        }
    }
}

profile_layout radial_layout(const profile_region& region) {
    const double width = annulus_width(region.geometry);
    const double radius = region.radius;
    const double outer = radius / width;  // in widths
    long long annuli = bin_of(outer);
    const bool partial_last = !on_boundary(outer, static_cast<double>(annuli));
    if (partial_last) ++annuli;
    profile_layout layout;
    for (long long k = 0; k < annuli; ++k) {
        const double low = static_cast<double>(k) * width;
        const double high =
            k + 1 == annuli && partial_last ? radius : static_cast<double>(k + 1) * width;
        layout.centres.push_back(0.5 * (low + high));
    }
    layout.cell_counts.assign(layout.centres.size(), 0);
    add_members(layout, region, [&](centre c) -> long long {
        const double t = distance(c) / width;
        if (t >= outer || on_boundary(t, outer)) return -1;
        return std::min(bin_of(t), annuli - 1);
    });
    return layout;
}

// How far a direction lies from the x axis, in degrees (0 along +x and -x, 90 along y).
double degrees_from_x_axis(double degrees) {
    const double folded = std::fmod(degrees, 180.0);
    return std::min(folded, 180.0 - folded);
}

profile_layout angular_layout(const profile_region& region, const profile_ring& ring) {
    const double width = annulus_width(region.geometry);
    const double inner = ring.inner / width;
    const double outer = ring.outer / width;
    const double sector_degrees = 360.0 / static_cast<double>(ring.sectors);
    const long long sectors = ring.sectors;
    profile_layout layout;
    // Sector s is centred on s * 360 / S, so that 0, 45 and 90 degrees are centres for S = 8.
    for (int s = 0; s < ring.sectors; ++s) {
        layout.centres.push_back(static_cast<double>(s) * sector_degrees);
    }
    layout.cell_counts.assign(layout.centres.size(), 0);
    const auto wrapped = [sectors](long long sector) {
        return ((sector % sectors) + sectors) % sectors;
    };
    add_members(layout, region, [&](centre c) -> long long {
        const double r = distance(c);
        const double t = r / width;
        // Zero separation has no direction.
        if (r == 0.0) return -1;
        if (t < inner && !on_boundary(t, inner)) return -1;
        if (t >= outer || on_boundary(t, outer)) return -1;
        double degrees = std::atan2(c.y, c.x) * (180.0 / std::numbers::pi);
        if (degrees < 0.0) degrees += 360.0;
        const double u = degrees / sector_degrees + 0.5;
        const double below = std::floor(u);
        const bool on_lower = on_boundary(u, below);
        const bool on_upper = on_boundary(u, below + 1.0);
        if (!on_lower && !on_upper) return wrapped(static_cast<long long>(below));
        // On a boundary: the sector whose centre lies nearer the x axis, a choice that both
        // mirror images of the cell make alike, so that a mirror-symmetric map has a
        // mirror-symmetric profile; the sector that begins there where both lie equally near.
        const long long upper = static_cast<long long>(on_upper ? below + 1.0 : below);
        const double upper_distance =
            degrees_from_x_axis(static_cast<double>(wrapped(upper)) * sector_degrees);
        const double lower_distance =
            degrees_from_x_axis(static_cast<double>(wrapped(upper - 1)) * sector_degrees);
        return wrapped(lower_distance < upper_distance &&
                               !on_boundary(lower_distance, upper_distance)
                           ? upper - 1
                           : upper);
    });
    return layout;
}

// The cells on either side of zero along an axis of N cells: one for even N (cell N/2 holds
// zero) and for N = 1, the two that meet at zero for odd N.
std::vector<int> cells_at_zero(int N) {
    if (N % 2 == 0) return {N / 2};
    if (N == 1) return {0};
    return {(N - 1) / 2, (N + 1) / 2};
}

// The cells at zero of the kept cells along, as indices into them: a window always holds them,
// since it holds the cell nearest to zero and its mirror.
std::vector<int> kept_cells_at_zero(int N, const window_axis& kept) {
    std::vector<int> cells = cells_at_zero(N);
    for (int& cell : cells) cell -= kept.first;
    return cells;
}

profile_layout cut_layout(const profile_region& region, bool along_x) {
    const mesh_geometry& geometry = region.geometry;
    const mesh_axis& along_axis = along_x ? geometry.x : geometry.y;
    const window_axis along = along_x ? region.x : region.y;
    const std::vector<int> across = along_x ? kept_cells_at_zero(geometry.y.N, region.y)
                                            : kept_cells_at_zero(geometry.x.N, region.x);
    profile_layout layout;
    for (int k = 0; k < along.count; ++k) {
        layout.centres.push_back(cell_centre(along.first + k, along_axis));
    }
    layout.cell_counts.assign(layout.centres.size(), static_cast<int>(across.size()));
    for (int k = 0; k < along.count; ++k) {
        for (const int j : across) {
            const std::size_t cell =
                along_x ? cell_index(k, j, region.y.count) : cell_index(j, k, region.y.count);
            layout.members.push_back(
                {static_cast<std::uint32_t>(cell), static_cast<std::uint32_t>(k)});
        }
    }
    std::sort(layout.members.begin(), layout.members.end(),
              [](const profile_layout::member& a, const profile_layout::member& b) {
                  return a.cell < b.cell;
              });
    return layout;
}

// The members as windows: each run of consecutive
// cells in one bin cut into windows, then the windows ordered by bin, each bin's in member order.
// The partial sums of a bin are then added one after the other in a register, and every partial
// sum takes its members in their order.
profile_layout with_windows(profile_layout layout) {
    // Member indices among all the layout's members, which decide the lanes.
    const std::size_t first_member = layout.first_member;
    const std::size_t members_end = first_member + layout.members.size();
    std::size_t k = first_member;
    while (k < members_end) {
        const profile_layout::member first = layout.members[k - first_member];
        std::size_t end = k + 1;
        while (end < members_end && layout.members[end - first_member].bin == first.bin &&
               layout.members[end - first_member].cell == first.cell + (end - k)) {
            ++end;
        }
        // Lane 0 of the first window is member k - k mod 4, at cell first.cell - k mod 4.
        for (std::size_t lane0 = k - k % 4; lane0 < end; lane0 += 4) {
            std::uint32_t lanes = 0;
            for (std::size_t j = 0; j < 4; ++j) {
                if (lane0 + j >= k && lane0 + j < end) lanes |= 1u << j;
            }
            layout.windows.push_back(
                {static_cast<std::uint32_t>(first.cell + lane0 - k), first.bin * 16 + lanes});
        }
        k = end;
    }
    std::stable_sort(layout.windows.begin(), layout.windows.end(),
                     [](const profile_layout::window& a, const profile_layout::window& b) {
                         return a.bin() < b.bin();
                     });
    return layout;
}

profile_layout layout_without_slots(const profile_region& region, profile_kind kind,
                                    const profile_ring& ring) {
    switch (kind) {
        case profile_kind::angular:
            return angular_layout(region, ring);
        case profile_kind::cut_x:
            return cut_layout(region, true);
        case profile_kind::cut_y:
            return cut_layout(region, false);
        case profile_kind::radial:
            break;
    }
    return radial_layout(region);
}

profile_layout layout_of_region(const profile_region& region, profile_kind kind,
                                const profile_ring& ring);

}  // namespace

std::string_view profile_name(profile_kind kind) {
    switch (kind) {
        case profile_kind::angular:
            return "angular";
        case profile_kind::cut_x:
            return "cut_x";
        case profile_kind::cut_y:
            return "cut_y";
        case profile_kind::radial:
            break;
    }
    return "radial";
}

std::string_view profile_centre_name(profile_kind kind) {
    switch (kind) {
        case profile_kind::angular:
            return "angle_deg";
        case profile_kind::cut_x:
            return "x";
        case profile_kind::cut_y:
            return "y";
        case profile_kind::radial:
            break;
    }
    return "r";
}

double default_near_radius(const mesh_geometry& geometry) {
    return std::max(std::min(geometry.x.L, geometry.y.L) / 16.0,
                    std::max(geometry.x.cell_size, geometry.y.cell_size));
}

profile_ring default_ring(const mesh_geometry& geometry) {
    return {0.0, default_near_radius(geometry), 8};
}

double cell_centre(int k, const mesh_axis& axis) {
    return static_cast<double>(2 * static_cast<long long>(k) - axis.N) * (0.5 * axis.cell_size);
}

profile_layout make_profile_layout(const mesh_geometry& geometry, profile_kind kind,
                                   const profile_ring& ring) {
    return layout_of_region(whole_mesh_region(geometry), kind, ring);
}

profile_layout make_window_profile_layout(const mesh_geometry& geometry, const mesh_window& window,
                                          profile_kind kind, const profile_ring& ring) {
    return layout_of_region({geometry, window.x, window.y, window_radius(window)}, kind, ring);
}

double window_radius(const mesh_window& window) {
    return std::min(window.half_width_x, window.half_width_y);
}

profile_ring default_window_ring(const mesh_window& window) {
    return {0.0, window_radius(window), 8};
}

namespace {

// The layout's lane groups, a lane without a member reading cell zeros.
void add_lane_groups(profile_layout& layout, std::uint32_t zeros) {
    std::vector<std::array<std::vector<std::uint32_t>, 4>> lanes_of_bins(layout.bin_count());
    for (std::size_t k = 0; k < layout.members.size(); ++k) {
        lanes_of_bins[layout.members[k].bin][(layout.first_member + k) % 4].push_back(
            layout.members[k].cell);
    }
    for (std::size_t b = 0; b < lanes_of_bins.size(); ++b) {
        const std::array<std::vector<std::uint32_t>, 4>& lanes = lanes_of_bins[b];
        std::size_t groups = 0;
        for (const std::vector<std::uint32_t>& lane : lanes) groups = std::max(groups, lane.size());
        for (std::size_t g = 0; g < groups; ++g) {
            profile_layout::lane_group group{static_cast<std::uint32_t>(b), {}};
            for (std::size_t j = 0; j < 4; ++j) {
                group.cells[j] = g < lanes[j].size() ? lanes[j][g] : zeros;
            }
            layout.lane_groups.push_back(group);
        }
    }
}

profile_layout layout_of_region(const profile_region& region, profile_kind kind,
                                const profile_ring& ring) {
    profile_layout layout = with_windows(layout_without_slots(region, kind, ring));
    add_lane_groups(layout, static_cast<std::uint32_t>(static_cast<std::size_t>(region.x.count) *
                                                       static_cast<std::size_t>(region.y.count)));
    return layout;
}

}  // namespace

namespace {

// The members in their order into their bins' partial sums, member k into sum k mod 4.
// partial is written through the reference to each sum.
// NOLINTNEXTLINE(readability-non-const-parameter)
void add_members_in_order(const profile_layout& layout, const double* values, double* partial) {
    const std::size_t count = layout.members.size();
    const std::size_t first = layout.first_member;
    const profile_layout::member* members = layout.members.data();
    for (std::size_t k = 0; k < count; ++k) {
        double& sum = partial[4 * std::size_t{members[k].bin} + (first + k) % 4];
        sum = sum + values[members[k].cell];
    }
}

}  // namespace

// Alike in type by their meaning: the ends of the run of cells and the places in its values.
profile_layout cells_of_layout(const profile_layout& layout, std::size_t begin, std::size_t end,
                               // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
                               std::size_t offset, std::uint32_t zero_cell) {
    const auto below = [](const profile_layout::member& m, std::size_t cell) {
        return m.cell < cell;
    };
    const auto first = std::lower_bound(layout.members.begin(), layout.members.end(), begin, below);
    const auto last = std::lower_bound(first, layout.members.end(), end, below);
    profile_layout part;
    part.centres = layout.centres;
    part.cell_counts = layout.cell_counts;
    part.first_member = static_cast<std::size_t>(first - layout.members.begin());
    for (auto m = first; m != last; ++m) {
        part.members.push_back({static_cast<std::uint32_t>(m->cell - begin + offset), m->bin});
    }
    part = with_windows(std::move(part));
    add_lane_groups(part, zero_cell);
    return part;
}

void profile_of(const profile_layout& layout, const std::vector<double>& cells,
                std::vector<double>& sums, std::vector<double>& out) {
    sums.assign(layout.slot_count(), 0.0);
    add_members_in_order(layout, cells.data(), sums.data());
    bin_means_of(layout, sums.data(), out);
}

#if defined(__x86_64__)
namespace {

// The lanes of each mask of a window as whole lanes of ones.
alignas(32) constexpr std::uint64_t lane_masks[16][4] = {{0, 0, 0, 0},
                                                         {~0ull, 0, 0, 0},
                                                         {0, ~0ull, 0, 0},
                                                         {~0ull, ~0ull, 0, 0},
                                                         {0, 0, ~0ull, 0},
                                                         {~0ull, 0, ~0ull, 0},
                                                         {0, ~0ull, ~0ull, 0},
                                                         {~0ull, ~0ull, ~0ull, 0},
                                                         {0, 0, 0, ~0ull},
                                                         {~0ull, 0, 0, ~0ull},
                                                         {0, ~0ull, 0, ~0ull},
                                                         {~0ull, ~0ull, 0, ~0ull},
                                                         {0, 0, ~0ull, ~0ull},
                                                         {~0ull, 0, ~0ull, ~0ull},
                                                         {0, ~0ull, ~0ull, ~0ull},
                                                         {~0ull, ~0ull, ~0ull, ~0ull}};

// The windows in their order, the four partial sums of the current bin in a register.
__attribute__((target("avx2"))) void add_windows_avx2(const profile_layout& layout,
                                                      const double* values, std::size_t count,
                                                      double* sums) {
    if (layout.windows.empty()) return;
    std::uint32_t bin = layout.windows.front().bin();
    __m256d sum = _mm256_loadu_pd(sums + 4 * static_cast<std::size_t>(bin));
    for (const profile_layout::window& window : layout.windows) {
        if (window.bin() != bin) {
            _mm256_storeu_pd(sums + 4 * static_cast<std::size_t>(bin), sum);
            bin = window.bin();
            sum = _mm256_loadu_pd(sums + 4 * static_cast<std::size_t>(bin));
        }
        const __m256d mask =
            _mm256_load_pd(reinterpret_cast<const double*>(lane_masks[window.lanes()]));
        const double* cells = values + window.first_cell;
        // A window that would read past the last cell loads only its lanes.
        const __m256d lanes = window.first_cell + 4 <= count
                                  ? _mm256_and_pd(_mm256_loadu_pd(cells), mask)
                                  : _mm256_maskload_pd(cells, _mm256_castpd_si256(mask));
        sum = _mm256_add_pd(sum, lanes);
    }
    _mm256_storeu_pd(sums + 4 * static_cast<std::size_t>(bin), sum);
}

// The lane groups in their order, each lane's partial sums of the current bin (the four maps')
// in a register.
// The four lanes' sums are named variables: held in an array, one of them went through the
// stack on every window.
__attribute__((target("avx2"))) void add_interleaved_avx2(const profile_layout& layout,
                                                          const double* maps, double* sums) {
    if (layout.lane_groups.empty()) return;
    std::uint32_t bin = layout.lane_groups.front().bin;
    __m256d sum0 = _mm256_setzero_pd();
    __m256d sum1 = sum0;
    __m256d sum2 = sum0;
    __m256d sum3 = sum0;
    for (const profile_layout::lane_group& group : layout.lane_groups) {
        if (group.bin != bin) {
            double* slots = sums + 16 * static_cast<std::size_t>(bin);
            _mm256_storeu_pd(slots, sum0);
            _mm256_storeu_pd(slots + 4, sum1);
            _mm256_storeu_pd(slots + 8, sum2);
            _mm256_storeu_pd(slots + 12, sum3);
            bin = group.bin;
            slots = sums + 16 * static_cast<std::size_t>(bin);
            sum0 = _mm256_loadu_pd(slots);
            sum1 = _mm256_loadu_pd(slots + 4);
            sum2 = _mm256_loadu_pd(slots + 8);
            sum3 = _mm256_loadu_pd(slots + 12);
        }
        sum0 = _mm256_add_pd(sum0, _mm256_loadu_pd(maps + 4 * std::size_t{group.cells[0]}));
        sum1 = _mm256_add_pd(sum1, _mm256_loadu_pd(maps + 4 * std::size_t{group.cells[1]}));
        sum2 = _mm256_add_pd(sum2, _mm256_loadu_pd(maps + 4 * std::size_t{group.cells[2]}));
        sum3 = _mm256_add_pd(sum3, _mm256_loadu_pd(maps + 4 * std::size_t{group.cells[3]}));
    }
    double* slots = sums + 16 * static_cast<std::size_t>(bin);
    _mm256_storeu_pd(slots, sum0);
    _mm256_storeu_pd(slots + 4, sum1);
    _mm256_storeu_pd(slots + 8, sum2);
    _mm256_storeu_pd(slots + 12, sum3);
}

// Four vectors of four values transposed: lane j of out[i] is lane i of in[j].
__attribute__((target("avx2"))) void transpose_four(const __m256d (&in)[4], __m256d (&out)[4]) {
    const __m256d even01 = _mm256_unpacklo_pd(in[0], in[1]);  // a0 b0 a2 b2
    const __m256d odd01 = _mm256_unpackhi_pd(in[0], in[1]);   // a1 b1 a3 b3
    const __m256d even23 = _mm256_unpacklo_pd(in[2], in[3]);
    const __m256d odd23 = _mm256_unpackhi_pd(in[2], in[3]);
    out[0] = _mm256_permute2f128_pd(even01, even23, 0x20);
    out[1] = _mm256_permute2f128_pd(odd01, odd23, 0x20);
    out[2] = _mm256_permute2f128_pd(even01, even23, 0x31);
    out[3] = _mm256_permute2f128_pd(odd01, odd23, 0x31);
}

// A bin's partial sums of four maps kept apart (map f's four at sums[f] + 4 * bin), as the four
// lanes' vectors of add_interleaved_avx2 hold them: lane j's vector holds map f's partial sum j
// in its lane f.
__attribute__((target("avx2"))) void load_bin_apart(double* const (&sums)[4], std::uint32_t bin,
                                                    __m256d (&lanes)[4]) {
    const std::size_t at = 4 * static_cast<std::size_t>(bin);
    const __m256d maps[4] = {_mm256_loadu_pd(sums[0] + at), _mm256_loadu_pd(sums[1] + at),
                             _mm256_loadu_pd(sums[2] + at), _mm256_loadu_pd(sums[3] + at)};
    transpose_four(maps, lanes);
}

__attribute__((target("avx2"))) void store_bin_apart(double* const (&sums)[4], std::uint32_t bin,
                                                     const __m256d (&lanes)[4]) {
    const std::size_t at = 4 * static_cast<std::size_t>(bin);
    __m256d maps[4];
    transpose_four(lanes, maps);
    for (std::size_t f = 0; f < 4; ++f) _mm256_storeu_pd(sums[f] + at, maps[f]);
}

// add_interleaved_avx2 into partial sums kept apart per map: the same additions per lane.
__attribute__((target("avx2"))) void add_interleaved_apart_avx2(const profile_layout& layout,
                                                                const double* maps,
                                                                double* const (&sums)[4]) {
    if (layout.lane_groups.empty()) return;
    std::uint32_t bin = layout.lane_groups.front().bin;
    __m256d lanes[4];
    load_bin_apart(sums, bin, lanes);
    __m256d sum0 = lanes[0];
    __m256d sum1 = lanes[1];
    __m256d sum2 = lanes[2];
    __m256d sum3 = lanes[3];
    for (const profile_layout::lane_group& group : layout.lane_groups) {
        if (group.bin != bin) {
            store_bin_apart(sums, bin, {sum0, sum1, sum2, sum3});
            bin = group.bin;
            load_bin_apart(sums, bin, lanes);
            sum0 = lanes[0];
            sum1 = lanes[1];
            sum2 = lanes[2];
            sum3 = lanes[3];
        }
        sum0 = _mm256_add_pd(sum0, _mm256_loadu_pd(maps + 4 * std::size_t{group.cells[0]}));
        sum1 = _mm256_add_pd(sum1, _mm256_loadu_pd(maps + 4 * std::size_t{group.cells[1]}));
        sum2 = _mm256_add_pd(sum2, _mm256_loadu_pd(maps + 4 * std::size_t{group.cells[2]}));
        sum3 = _mm256_add_pd(sum3, _mm256_loadu_pd(maps + 4 * std::size_t{group.cells[3]}));
    }
    store_bin_apart(sums, bin, {sum0, sum1, sum2, sum3});
}

// Four cells of four maps a step, transposed in registers.
__attribute__((target("avx2"))) std::size_t interleave_avx2(const double* const (&maps)[4],
                                                            std::size_t cells, double* out) {
    const std::size_t whole = cells - cells % 4;
    for (std::size_t k = 0; k < whole; k += 4) {
        const __m256d a = _mm256_loadu_pd(maps[0] + k);
        const __m256d b = _mm256_loadu_pd(maps[1] + k);
        const __m256d c = _mm256_loadu_pd(maps[2] + k);
        const __m256d d = _mm256_loadu_pd(maps[3] + k);
        const __m256d ab_even = _mm256_unpacklo_pd(a, b);  // a0 b0 a2 b2
        const __m256d ab_odd = _mm256_unpackhi_pd(a, b);   // a1 b1 a3 b3
        const __m256d cd_even = _mm256_unpacklo_pd(c, d);
        const __m256d cd_odd = _mm256_unpackhi_pd(c, d);
        double* cell = out + 4 * k;
        _mm256_storeu_pd(cell, _mm256_permute2f128_pd(ab_even, cd_even, 0x20));
        _mm256_storeu_pd(cell + 4, _mm256_permute2f128_pd(ab_odd, cd_odd, 0x20));
        _mm256_storeu_pd(cell + 8, _mm256_permute2f128_pd(ab_even, cd_even, 0x31));
        _mm256_storeu_pd(cell + 12, _mm256_permute2f128_pd(ab_odd, cd_odd, 0x31));
    }
    return whole;
}

}  // namespace
#endif

void interleave_maps(const double* const (&maps)[4], std::size_t cells, double* out) {
    std::size_t from = 0;
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) from = interleave_avx2(maps, cells, out);
#endif
    for (std::size_t k = from; k < cells; ++k) {
        for (std::size_t f = 0; f < 4; ++f) out[4 * k + f] = maps[f][k];
    }
    std::fill(out + 4 * cells, out + 4 * cells + 4, 0.0);
}

void profiles_of_interleaved(const profile_layout& layout, const double* maps,
                             std::vector<double>& sums) {
    sums.assign(4 * layout.slot_count(), 0.0);
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        add_interleaved_avx2(layout, maps, sums.data());
        return;
    }
#endif
    const std::size_t count = layout.members.size();
    const profile_layout::member* members = layout.members.data();
    for (std::size_t k = 0; k < count; ++k) {
        double* sum = sums.data() + 4 * (4 * std::size_t{members[k].bin} + k % 4);
        const double* cell = maps + 4 * std::size_t{members[k].cell};
        for (std::size_t f = 0; f < 4; ++f) sum[f] = sum[f] + cell[f];
    }
}

void add_to_partial_sums(const profile_layout& layout, std::span<const double> cells,
                         double* sums) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        add_windows_avx2(layout, cells.data(), cells.size(), sums);
        return;
    }
#endif
    add_members_in_order(layout, cells.data(), sums);
}

void add_interleaved_to_partial_sums(const profile_layout& layout, const double* maps,
                                     double* const (&sums)[4]) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        add_interleaved_apart_avx2(layout, maps, sums);
        return;
    }
#endif
    const std::size_t count = layout.members.size();
    const std::size_t first = layout.first_member;
    const profile_layout::member* members = layout.members.data();
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t slot = 4 * std::size_t{members[k].bin} + (first + k) % 4;
        const double* cell = maps + 4 * std::size_t{members[k].cell};
        for (std::size_t f = 0; f < 4; ++f) sums[f][slot] = sums[f][slot] + cell[f];
    }
}

void profile_of_windows(const profile_layout& layout, std::span<const double> cells,
                        std::vector<double>& sums, std::vector<double>& out) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        sums.assign(layout.slot_count(), 0.0);
        add_windows_avx2(layout, cells.data(), cells.size(), sums.data());
        bin_means_of(layout, sums.data(), out);
        return;
    }
#endif
    sums.assign(layout.slot_count(), 0.0);
    add_members_in_order(layout, cells.data(), sums.data());
    bin_means_of(layout, sums.data(), out);
}

void bin_means_of(const profile_layout& layout, const double* sums, std::vector<double>& out,
                  std::size_t stride) {
    const std::size_t bins = layout.bin_count();
    out.resize(bins);
    for (std::size_t b = 0; b < bins; ++b) {
        const double* partial = sums + 4 * b * stride;
        const double sum =
            (partial[0] + partial[stride]) + (partial[2 * stride] + partial[3 * stride]);
        out[b] = layout.cell_counts[b] > 0 ? sum / static_cast<double>(layout.cell_counts[b])
                                           : std::numeric_limits<double>::quiet_NaN();
    }
}

}  // namespace dislocorr
