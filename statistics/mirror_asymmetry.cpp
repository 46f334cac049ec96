#include "statistics/mirror_asymmetry.hpp"

#include <cmath>  // and lgamma_r, which glibc declares beside lgamma

#include "mesh/cell_map.hpp"

namespace dislocorr {
namespace {

// The continued fraction of the regularized incomplete beta function I_x(a, b), for
// x < (a + 1) / (a + b + 2) (the modified Lentz method).
double beta_fraction(double a, double b, double x) {
    constexpr double tiny = 1e-300;
    double c = 1.0;
    double d = 1.0 - (a + b) * x / (a + 1.0);
    if (std::abs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= 500; ++m) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
        d = 1.0 + aa * d;
        if (std::abs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::abs(c) < tiny) c = tiny;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
        d = 1.0 + aa * d;
        if (std::abs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::abs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double step = d * c;
        h *= step;
        if (std::abs(step - 1.0) < 1e-15) break;
    }
    return h;
}

// ln |Gamma(x)|, as std::lgamma gives it, without the sign that lgamma stores in a global: the
// mirror tests of the maps run on threads side by side.
double log_gamma(double x) {
    int sign = 0;
    return ::lgamma_r(x, &sign);
}

double regularized_beta(double a, double b, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double front = std::exp(log_gamma(a + b) - log_gamma(a) - log_gamma(b) + a * std::log(x) +
                                  b * std::log1p(-x));
    if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_fraction(a, b, x) / a;
    return 1.0 - front * beta_fraction(b, a, 1.0 - x) / b;
}

// The probability that |T| exceeds t for nu degrees of freedom.
double two_sided_t_tail(double t, double nu) {
    return regularized_beta(0.5 * nu, 0.5, nu / (nu + t * t));
}

}  // namespace

mirror_pairs mirror_pairs_along(const mirror_block& block, bool along_x) {
    mirror_pairs pairs;
    for (int ix = 0; ix < block.N_x; ++ix) {
        for (int iy = 0; iy < block.N_y; ++iy) {
            const int k = along_x ? block.first_x + ix : block.first_y + iy;
            const int N = along_x ? block.mesh_N_x : block.mesh_N_y;
            const int mirror = (N - k) % N;
            if (mirror <= k) continue;  // its own mirror, or the pair taken from the other side
            const int mx = along_x ? mirror - block.first_x : ix;
            const int my = along_x ? iy : mirror - block.first_y;
            if (mx < 0 || mx >= block.N_x || my < 0 || my >= block.N_y) continue;
            pairs.cell.push_back(static_cast<std::uint32_t>(cell_index(ix, iy, block.N_y)));
            pairs.mirror.push_back(static_cast<std::uint32_t>(cell_index(mx, my, block.N_y)));
        }
    }
    find_mirror_runs(pairs);
    return pairs;
}

void find_mirror_runs(mirror_pairs& pairs) {
    pairs.runs.clear();
    const std::vector<std::uint32_t>& cell = pairs.cell;
    const std::vector<std::uint32_t>& mirror = pairs.mirror;
    for (std::size_t k = 0; k < cell.size(); ++k) {
        if (!pairs.runs.empty()) {
            mirror_pairs::run& last = pairs.runs.back();
            const std::size_t at = last.first_pair + last.length - 1;
            const bool next_cell = cell[k] == cell[at] + 1;
            const bool up = mirror[k] == mirror[at] + 1;
            const bool down = mirror[k] + 1 == mirror[at];
            if (next_cell && (last.length == 1 ? up || down : last.reversed ? down : up)) {
                if (last.length == 1) last.reversed = down;
                ++last.length;
                continue;
            }
        }
        pairs.runs.push_back({static_cast<std::uint32_t>(k), 1, false});
    }
}

void mirror_differences(const mirror_pairs& pairs, const double* map, std::vector<double>& out) {
    out.resize(pairs.cell.size());
    double* const differences = out.data();
    if (pairs.runs.empty()) {
        for (std::size_t k = 0; k < out.size(); ++k) {
            differences[k] = map[pairs.cell[k]] - map[pairs.mirror[k]];
        }
        return;
    }
    for (const mirror_pairs::run& run : pairs.runs) {
        const double* cells = map + pairs.cell[run.first_pair];
        const double* mirrors = map + pairs.mirror[run.first_pair];
        double* into = differences + run.first_pair;
        if (run.reversed) {
            for (std::size_t j = 0; j < run.length; ++j) into[j] = cells[j] - *(mirrors - j);
        } else {
            for (std::size_t j = 0; j < run.length; ++j) into[j] = cells[j] - mirrors[j];
        }
    }
}

// Alike in type by their meaning: the probability and the number of observations.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
double two_sided_t_bound(double p, long long observations) {
    const double nu = static_cast<double>(observations - 1);
    // The tail falls with t: bisection on a bracket that holds every bound the test asks for.
    double low = 0.0;
    double high = 1e6;
    for (int k = 0; k < 200; ++k) {
        const double middle = 0.5 * (low + high);
        if (two_sided_t_tail(middle, nu) > p) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return 0.5 * (low + high);
}

asymmetry_finding largest_asymmetry(const running_statistics& differences) {
    const running_statistics* const runs[] = {&differences};
    return largest_asymmetry(runs);
}

asymmetry_finding largest_asymmetry(std::span<const running_statistics* const> runs) {
    asymmetry_finding finding;
    if (runs.empty()) return finding;
    const long long V = runs.front()->count;
    if (V < 6) return finding;
    const double n = static_cast<double>(V);
    std::size_t first_pair = 0;
    for (const running_statistics* run : runs) {
        const running_statistics& differences = *run;
        for (std::size_t k = 0; k < differences.sum.size(); ++k) {
            const double deviations =
                squared_deviations(differences.sum[k], differences.squares[k], n);
            if (!(deviations > 0.0)) continue;
            ++finding.pairs;
            const double error = standard_error_of_mean(deviations, n, std::sqrt(n));
            const double mean = differences.shift[k] + differences.sum[k] / n;
            const double t = std::abs(mean) / error;
            if (t > finding.deviations) {
                finding.deviations = t;
                finding.pair = first_pair + k;
                finding.difference = mean;
                finding.standard_error = error;
            }
        }
        first_pair += differences.sum.size();
    }
    if (finding.pairs == 0) return finding;
    // One run in a thousand finds a pair this far out among independent ones by chance.
    finding.bound = two_sided_t_bound(1e-3 / static_cast<double>(finding.pairs), V);
    finding.significant = finding.deviations > finding.bound;
    return finding;
}

}  // namespace dislocorr
