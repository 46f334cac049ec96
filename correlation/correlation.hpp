// Pair correlation on the periodic mesh of separations: geometry, maps, histograms, estimates,
// averaging and mirror symmetrisation. Nothing here knows about files or the console.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/types.hpp"

namespace dislocorr {

// The box and the mesh, with the derived constants computed once per run.
struct mesh_geometry {
    double L_x;
    double L_y;
    int N_x;
    int N_y;
    double half_L_x;     // 0.5 * L_x
    double half_L_y;     // 0.5 * L_y
    double cell_size_x;  // L_x / N_x
    double cell_size_y;  // L_y / N_y
    double cell_count;   // N_x * N_y as int, then converted
};

// Requires finite positive lengths, N_x, N_y >= 1 and N_x * N_y within int range.
mesh_geometry make_mesh_geometry(double L_x, double L_y, int N_x, int N_y);

// [a][b][ix][iy]; the group levels a and b have extent 1, the inner matrix is N_x x N_y.
using correlation_map = std::vector<std::vector<double_matrix>>;

correlation_map make_correlation_map(int N_x, int N_y);

// Pair counts of one kind for one configuration, cell (ix, iy) at ix * N_y + iy. The counts are
// 64-bit so that no configuration can overflow a cell.
struct pair_histogram {
    int N_x = 0;
    int N_y = 0;
    std::vector<std::uint64_t> counts;

    pair_histogram() = default;
    pair_histogram(int n_x, int n_y)
        : N_x(n_x),
          N_y(n_y),
          counts(static_cast<std::size_t>(n_x) * static_cast<std::size_t>(n_y)) {}
    std::uint64_t& at(int ix, int iy) {
        return counts[static_cast<std::size_t>(ix) * static_cast<std::size_t>(N_y) +
                      static_cast<std::size_t>(iy)];
    }
    std::uint64_t at(int ix, int iy) const {
        return counts[static_cast<std::size_t>(ix) * static_cast<std::size_t>(N_y) +
                      static_cast<std::size_t>(iy)];
    }
};

// Minimum-image wrap of one coordinate difference: a single shift by L, so [-3L/2, 3L/2) comes
// out in [-L/2, L/2); exactly +L/2 becomes -L/2.
inline double normdist(double d, double L) {
    const double h = 0.5 * L;
    if (-h > d) return d + L;
    if (d < h) return d;
    return d - L;
}

// Cell of a wrapped separation w along an axis of N cells. Cell k (1 <= k < N) is centred on
// -L/2 + k * cell_size; cell 0 is centred on the box edge, so the top half cell folds into it.
// Separations still outside the box after the wrap clamp to cell 0 (below) or N - 1 (above).
inline int mesh_bin(double w, double half_L, double cell_size, int N) {
    if (w < -half_L || w != w) return 0;
    if (w >= half_L) return N - 1;
    const double t = (w + half_L) + (0.5 * cell_size);
    const double q = t / cell_size;
    // q >= N means the top half cell; compared in double so that the int conversion never
    // overflows.
    if (!(q < static_cast<double>(N))) return 0;
    return static_cast<int>(q);
}

// Adds every ordered pair (first[i], second[j]) to histogram by the cell of second[j] - first[i];
// with skip_equal_indices the pairs i == j are left out (one list paired with itself).
void count_pairs(std::span<const pos2d> first, std::span<const pos2d> second,
                 bool skip_equal_indices, const mesh_geometry& geometry, pair_histogram& histogram);

// The three histograms of one configuration and the list lengths that normalise them.
struct configuration_histograms {
    pair_histogram pp;
    pair_histogram pm;
    pair_histogram mm;
    std::uint64_t n_plus = 0;
    std::uint64_t n_minus = 0;
};

configuration_histograms count_configuration_pairs(std::span<const pos2d> plus,
                                                   std::span<const pos2d> minus,
                                                   const mesh_geometry& geometry);

// Adds count * cell_count / (n_a * n_b) - 1 to every cell of map[0][0], in that order of
// operations, so that the result does not depend on how the counts were obtained.
void add_pair_estimate(const pair_histogram& histogram, std::uint64_t n_a, std::uint64_t n_b,
                       double cell_count, correlation_map& map);

// The estimate of every cell, count * cell_count / (n_a * n_b) - 1 in that order of operations,
// and its addition to map[0][0] cell by cell: add_pair_estimate in two steps, so that the
// division can be done on any thread and only the additions in file order.
std::vector<double> pair_estimate(const pair_histogram& histogram, std::uint64_t n_a,
                                  std::uint64_t n_b, double cell_count);
void add_estimate(std::span<const double> estimate, correlation_map& map);

// The estimates of one configuration; a kind without pairs to normalise (no plus or no minus
// entries) has none and leaves its map unchanged.
struct configuration_estimates {
    std::optional<std::vector<double>> pp;
    std::optional<std::vector<double>> pm;
    std::optional<std::vector<double>> mm;
};
configuration_estimates estimate_configuration(const configuration_histograms& histograms,
                                               double cell_count);
void add_configuration_estimates(const configuration_estimates& estimates, correlation_map& pp,
                                 correlation_map& pm, correlation_map& mm);

// Adds the estimates of one configuration to the plain maps; a kind without pairs to normalise
// (no plus or no minus entries) leaves its map unchanged.
void add_configuration_estimates(const configuration_histograms& histograms, double cell_count,
                                 correlation_map& pp, correlation_map& pm, correlation_map& mm);

void accumulate_configuration(const dislocation_lists& plus, const dislocation_lists& minus,
                              const mesh_geometry& geometry, correlation_map& pp,
                              correlation_map& pm, correlation_map& mm);

// Divides the summed plain maps by valid_file_count and sets their integrals (the mean cell).
void average_maps(correlation_map& pp, correlation_map& pm, correlation_map& mm,
                  int valid_file_count, double cell_count, double_matrix& pp_integral,
                  double_matrix& pm_integral, double_matrix& mm_integral);

// Fills the mirror-symmetrised maps from the averaged plain maps and sets their integrals.
void symmetrise_maps(const correlation_map& pp, const correlation_map& pm,
                     const correlation_map& mm, correlation_map& pp_simmet,
                     correlation_map& pm_simmet, correlation_map& mm_simmet, int N_x, int N_y,
                     double cell_count, double_vector& pp_simmet_integral,
                     double_vector& pm_simmet_integral, double_vector& mm_simmet_integral);

}  // namespace dislocorr
