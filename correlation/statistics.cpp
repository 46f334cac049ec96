/*
 * Folds each observation into running per-value means and squared deviations, which the later
 * functions turn into standard errors using the one count shared by all values.
 */
#include "correlation/statistics.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace dislocorr {

void add_observation(running_statistics& statistics, std::span<const double> values) {
    statistics.count += 1;
    // The count is raised first, so the first file divides by 1 and its value becomes the mean.
    const double n = static_cast<double>(statistics.count);
    double* __restrict mean = statistics.mean.data();
    double* __restrict squared = statistics.squared_deviations.data();
    // The restrict pointers require that values does not overlap the statistics' arrays; it must
    // not be longer than them either.
    const double* __restrict x = values.data();
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double delta = x[k] - mean[k];
        const double updated = mean[k] + delta / n;
        // Values 2 then 4: delta 2, updated mean 3, so 2 * (4 - 3) = 2 is added; the standard
        // error is sqrt(2 / 1) / sqrt(2) = 1.
        squared[k] = squared[k] + delta * (x[k] - updated);
        mean[k] = updated;
    }
}

namespace {

double standard_error_of(double squared_deviations, long long count) {
    if (count < 2) return std::numeric_limits<double>::quiet_NaN();
    const double n = static_cast<double>(count);
    return std::sqrt(squared_deviations / (n - 1.0)) / std::sqrt(n);
}

}  // namespace

double standard_error(const running_statistics& statistics, std::size_t k) {
    return standard_error_of(statistics.squared_deviations[k], statistics.count);
}

std::vector<double> take_standard_errors(running_statistics& statistics) {
    std::vector<double> errors = std::move(statistics.squared_deviations);
    for (double& value : errors) value = standard_error_of(value, statistics.count);
    std::vector<double>().swap(statistics.mean);
    // A moved-from vector's contents are unspecified, so clearing makes it definitely empty; the
    // count stays.
    statistics.squared_deviations.clear();
    return errors;
}

std::vector<double> standard_errors(const running_statistics& statistics) {
    std::vector<double> errors(statistics.mean.size());
    for (std::size_t k = 0; k < errors.size(); ++k) errors[k] = standard_error(statistics, k);
    return errors;
}

}  // namespace dislocorr
