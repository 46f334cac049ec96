#include "statistics/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace dislocorr {

void add_observation(running_statistics& statistics, std::span<const double> values) {
    if (statistics.count == 0) std::copy(values.begin(), values.end(), statistics.shift.begin());
    statistics.count += 1;
    const double* __restrict shift = statistics.shift.data();
    double* __restrict sum = statistics.sum.data();
    double* __restrict squares = statistics.squares.data();
    const double* __restrict x = values.data();
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double d = x[k] - shift[k];
        sum[k] = sum[k] + d;
        squares[k] = squares[k] + d * d;
    }
}

namespace {

// The standard error of a value whose deviations from its shift sum to sum, their squares to
// squares, over count files.
// Alike in type by their meaning: the sum, the sum of squares and the count, in the formula's
// order. NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
double standard_error_of(double sum, double squares, long long count) {
    if (count < 2) return std::numeric_limits<double>::quiet_NaN();
    const double n = static_cast<double>(count);
    return standard_error_of_mean(squared_deviations(sum, squares, n), n, std::sqrt(n));
}

}  // namespace

double standard_error(const running_statistics& statistics, std::size_t k) {
    return standard_error_of(statistics.sum[k], statistics.squares[k], statistics.count);
}

std::vector<double> take_standard_errors(running_statistics& statistics) {
    std::vector<double> errors = std::move(statistics.squares);
    if (statistics.count < 2) {
        std::fill(errors.begin(), errors.end(), std::numeric_limits<double>::quiet_NaN());
    } else {
        // Inline expressions and sqrt(n) taken once let the loop run several cells a vector: a
        // map of a million cells is otherwise milliseconds of divisions.
        const double n = static_cast<double>(statistics.count);
        const double root = std::sqrt(n);
        const double* __restrict sum = statistics.sum.data();
        double* __restrict squares = errors.data();
        for (std::size_t k = 0; k < errors.size(); ++k) {
            squares[k] = standard_error_of_mean(squared_deviations(sum[k], squares[k], n), n, root);
        }
    }
    std::vector<double>().swap(statistics.shift);
    std::vector<double>().swap(statistics.sum);
    statistics.squares.clear();
    return errors;
}

std::vector<double> standard_errors(const running_statistics& statistics) {
    std::vector<double> errors(statistics.sum.size());
    for (std::size_t k = 0; k < errors.size(); ++k) errors[k] = standard_error(statistics, k);
    return errors;
}

}  // namespace dislocorr
