// The mean and the standard error over the files of every value a file contributes (a cell, a
// profile bin, an integral), accumulated file by file on shifted data: each value keeps the first
// file's value K as its shift and sums d = x - K and d * d over the files in file order. K is a
// value of the same sample, so d is of the order of the spread however large the mean is, and
// the sum of squared deviations (Sdd - Sd * Sd / V) does not cancel a small spread; an update is
// two additions and a multiplication, with no division, and the bits depend only on the values
// and their order.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace dislocorr {

struct running_statistics {
    long long count = 0;          // the files added so far
    std::vector<double> shift;    // K: the first file's value of each value
    std::vector<double> sum;      // the sum of x - K over the files
    std::vector<double> squares;  // the sum of (x - K) * (x - K) over the files

    running_statistics() = default;
    explicit running_statistics(std::size_t values)
        : shift(values, 0.0), sum(values, 0.0), squares(values, 0.0) {}
};

// Adds one file's values, one for each value of the statistics; files are added in file order.
void add_observation(running_statistics& statistics, std::span<const double> values);

// The sum of squared deviations from the mean over n files: Sdd - Sd * Sd / n, 0 where
// rounding would make it negative (nan stays nan: a bin without cells has no error).
inline double squared_deviations(double sum, double squares, double n) {
    const double deviations = squares - sum * sum / n;
    return deviations < 0.0 ? 0.0 : deviations;
}

// The standard error of the mean of n >= 2 values from their squared deviations, s / sqrt(n)
// with s the sample standard deviation (divisor n - 1); root_n is sqrt(n). Every standard error
// of the run is this expression; inline, so that a loop over a map's cells runs several cells a
// vector.
inline double standard_error_of_mean(double deviations, double n, double root_n) {
    return std::sqrt(deviations / (n - 1.0)) / root_n;
}

// s / sqrt(V): s the sample standard deviation (divisor V - 1) of value k over the V files added;
// nan with fewer than two files.
double standard_error(const running_statistics& statistics, std::size_t k);
std::vector<double> standard_errors(const running_statistics& statistics);

// The standard error of every value into out (statistics.sum.size() doubles): what
// take_standard_errors gives, written where the caller wants it.
void write_standard_errors(const running_statistics& statistics, double* out);

// standard_errors without a copy: the sums of squares become the standard errors and are handed
// out, the shifts and sums are released; the statistics are spent.
std::vector<double> take_standard_errors(running_statistics& statistics);

}  // namespace dislocorr
