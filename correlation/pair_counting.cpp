#include "correlation/correlation.hpp"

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
    geometry.cell_count = static_cast<double>(N_x * N_y);
    return geometry;
}

correlation_map make_correlation_map(int N_x, int N_y) {
    return correlation_map(
        1, std::vector<double_matrix>(
               1, double_matrix(static_cast<std::size_t>(N_x),
                                double_vector(static_cast<std::size_t>(N_y), 0.0))));
}

void count_pairs(std::span<const pos2d> first, std::span<const pos2d> second,
                 bool skip_equal_indices, const mesh_geometry& g, pair_histogram& histogram) {
    for (std::size_t i = 0; i < first.size(); ++i) {
        const pos2d a = first[i];
        for (std::size_t j = 0; j < second.size(); ++j) {
            if (skip_equal_indices && j == i) continue;
            const int ix =
                mesh_bin(normdist(second[j].x - a.x, g.L_x), g.half_L_x, g.cell_size_x, g.N_x);
            const int iy =
                mesh_bin(normdist(second[j].y - a.y, g.L_y), g.half_L_y, g.cell_size_y, g.N_y);
            ++histogram.at(ix, iy);
        }
    }
}

configuration_histograms count_configuration_pairs(std::span<const pos2d> plus,
                                                   std::span<const pos2d> minus,
                                                   const mesh_geometry& geometry) {
    configuration_histograms h{
        pair_histogram(geometry.N_x, geometry.N_y), pair_histogram(geometry.N_x, geometry.N_y),
        pair_histogram(geometry.N_x, geometry.N_y), plus.size(), minus.size()};
    count_pairs(plus, plus, true, geometry, h.pp);
    count_pairs(plus, minus, false, geometry, h.pm);
    count_pairs(minus, minus, true, geometry, h.mm);
    return h;
}

void add_pair_estimate(const pair_histogram& histogram, std::uint64_t n_a, std::uint64_t n_b,
                       double cell_count, correlation_map& map) {
    double_matrix& cells = map[0][0];
    const double pair_total = static_cast<double>(n_a * n_b);
    for (int ix = 0; ix < histogram.N_x; ++ix) {
        double_vector& row = cells[static_cast<std::size_t>(ix)];
        for (int iy = 0; iy < histogram.N_y; ++iy) {
            double c = static_cast<double>(histogram.at(ix, iy));
            c = c * cell_count;
            c = c / pair_total;
            c = c - 1.0;
            row[static_cast<std::size_t>(iy)] = c + row[static_cast<std::size_t>(iy)];
        }
    }
}

void add_configuration_estimates(const configuration_histograms& h, double cell_count,
                                 correlation_map& pp, correlation_map& pm, correlation_map& mm) {
    if (h.n_plus > 0) add_pair_estimate(h.pp, h.n_plus, h.n_plus, cell_count, pp);
    if (h.n_plus > 0 && h.n_minus > 0) add_pair_estimate(h.pm, h.n_plus, h.n_minus, cell_count, pm);
    if (h.n_minus > 0) add_pair_estimate(h.mm, h.n_minus, h.n_minus, cell_count, mm);
}

void accumulate_configuration(const dislocation_lists& plus, const dislocation_lists& minus,
                              const mesh_geometry& geometry, correlation_map& pp,
                              correlation_map& pm, correlation_map& mm) {
    const configuration_histograms histograms =
        count_configuration_pairs(plus[0], minus[0], geometry);
    add_configuration_estimates(histograms, geometry.cell_count, pp, pm, mm);
}

}  // namespace dislocorr
