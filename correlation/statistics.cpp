#include "correlation/statistics.hpp"

#include <cmath>
#include <limits>

namespace dislocorr {

void add_observation(running_statistics& statistics, std::span<const double> values) {
    statistics.count += 1;
    const double n = static_cast<double>(statistics.count);
    double* __restrict mean = statistics.mean.data();
    double* __restrict squared = statistics.squared_deviations.data();
    const double* __restrict x = values.data();
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double delta = x[k] - mean[k];
        const double updated = mean[k] + delta / n;
        squared[k] = squared[k] + delta * (x[k] - updated);
        mean[k] = updated;
    }
}

double standard_error(const running_statistics& statistics, std::size_t k) {
    if (statistics.count < 2) return std::numeric_limits<double>::quiet_NaN();
    const double n = static_cast<double>(statistics.count);
    return std::sqrt(statistics.squared_deviations[k] / (n - 1.0)) / std::sqrt(n);
}

std::vector<double> standard_errors(const running_statistics& statistics) {
    std::vector<double> errors(statistics.mean.size());
    for (std::size_t k = 0; k < errors.size(); ++k) errors[k] = standard_error(statistics, k);
    return errors;
}

}  // namespace dislocorr
