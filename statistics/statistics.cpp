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

namespace {

// The loops of standard_errors_of, in place (the squares become the errors) or into other memory:
// each pointer the only one to what it reads or writes, so that they run several cells a vector
// (a map of a million cells is otherwise milliseconds of divisions).
void standard_errors_in_place(const double* __restrict sums, double* __restrict squares,
                              // Alike in type by their meaning: the number of values and of files.
                              // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
                              std::size_t values, double n) {
    const double root = std::sqrt(n);
    for (std::size_t k = 0; k < values; ++k) {
        squares[k] = standard_error_of_mean(squared_deviations(sums[k], squares[k], n), n, root);
    }
}

void standard_errors_apart(const double* __restrict sums, const double* __restrict squares,
                           double* __restrict out,
                           // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
                           std::size_t values, double n) {
    const double root = std::sqrt(n);
    for (std::size_t k = 0; k < values; ++k) {
        out[k] = standard_error_of_mean(squared_deviations(sums[k], squares[k], n), n, root);
    }
}

// Alike in type by their meaning: the sums of the deviations and of their squares.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void standard_errors_of(const double* sums, const double* squares, long long count,
                        std::size_t values, double* out) {
    if (count < 2) {
        std::fill(out, out + values, std::numeric_limits<double>::quiet_NaN());
        return;
    }
    const double n = static_cast<double>(count);
    if (out == squares) {
        standard_errors_in_place(sums, out, values, n);
    } else {
        standard_errors_apart(sums, squares, out, values, n);
    }
}

}  // namespace

void write_standard_errors(const running_statistics& statistics, double* out) {
    standard_errors_of(statistics.sum.data(), statistics.squares.data(), statistics.count,
                       statistics.sum.size(), out);
}

std::vector<double> take_standard_errors(running_statistics& statistics) {
    std::vector<double> errors = std::move(statistics.squares);
    standard_errors_of(statistics.sum.data(), errors.data(), statistics.count, errors.size(),
                       errors.data());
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
