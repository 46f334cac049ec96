#include "correlation/correlation.hpp"

namespace dislocorr {

void average_maps(correlation_map& pp, correlation_map& pm, correlation_map& mm,
                  int valid_file_count, double cell_count, double_matrix& pp_integral,
                  double_matrix& pm_integral, double_matrix& mm_integral) {
    double_matrix& p = pp[0][0];
    double_matrix& q = pm[0][0];
    double_matrix& m = mm[0][0];
    const double files = static_cast<double>(valid_file_count);
    const std::size_t n_x = p.size();
    const std::size_t n_y = p.empty() ? 0 : p[0].size();
    // Column by column: the order of the integral sums fixes the rounding of the printed values.
    for (std::size_t iy = 0; iy < n_y; ++iy) {
        for (std::size_t ix = 0; ix < n_x; ++ix) {
            p[ix][iy] = p[ix][iy] / files;
            q[ix][iy] = q[ix][iy] / files;
            m[ix][iy] = m[ix][iy] / files;
            pp_integral[0][0] = (p[ix][iy] / cell_count) + pp_integral[0][0];
            pm_integral[0][0] = (q[ix][iy] / cell_count) + pm_integral[0][0];
            mm_integral[0][0] = (m[ix][iy] / cell_count) + mm_integral[0][0];
        }
    }
}

namespace {

// Mean of a cell and its mirror images; the mirror of cell k is N - k, cell 0 is its own.
double symmetrised_cell(const double_matrix& M, int ix, int iy, int N_x, int N_y) {
    const auto at = [&M](int i, int j) {
        return M[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
    };
    if (ix >= 1 && iy >= 1) {
        return 0.25 *
               (((at(ix, iy) + at(N_x - ix, N_y - iy)) + at(N_x - ix, iy)) + at(ix, N_y - iy));
    }
    if (ix >= 1) return 0.5 * (at(ix, 0) + at(N_x - ix, 0));
    if (iy >= 1) return 0.5 * (at(0, iy) + at(0, N_y - iy));
    return at(0, 0);
}

}  // namespace

void symmetrise_maps(const correlation_map& pp, const correlation_map& pm,
                     const correlation_map& mm, correlation_map& pp_simmet,
                     correlation_map& pm_simmet, correlation_map& mm_simmet, int N_x, int N_y,
                     double cell_count, double_vector& pp_simmet_integral,
                     double_vector& pm_simmet_integral, double_vector& mm_simmet_integral) {
    for (int iy = 0; iy < N_y; ++iy) {
        for (int ix = 0; ix < N_x; ++ix) {
            const auto x = static_cast<std::size_t>(ix);
            const auto y = static_cast<std::size_t>(iy);
            double& sp = pp_simmet[0][0][x][y];
            double& sq = pm_simmet[0][0][x][y];
            double& sm = mm_simmet[0][0][x][y];
            sp = symmetrised_cell(pp[0][0], ix, iy, N_x, N_y);
            sq = symmetrised_cell(pm[0][0], ix, iy, N_x, N_y);
            sm = symmetrised_cell(mm[0][0], ix, iy, N_x, N_y);
            pp_simmet_integral[0] = (sp / cell_count) + pp_simmet_integral[0];
            pm_simmet_integral[0] = (sq / cell_count) + pm_simmet_integral[0];
            mm_simmet_integral[0] = (sm / cell_count) + mm_simmet_integral[0];
        }
    }
}

}  // namespace dislocorr
