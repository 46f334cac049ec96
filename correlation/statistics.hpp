// The mean and the standard error over the files of every value a file contributes (a cell, a
// profile bin, an integral), updated file by file with Welford's method: each file moves the
// running mean by its deviation over the count and adds the product of its deviations from the
// old and the new mean. No sum of squares is formed, so a large mean does not cancel a small
// spread, and the bits depend only on the values and their order.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace dislocorr {

struct running_statistics {
    long long count = 0;                     // the files added so far
    std::vector<double> mean;                // the running mean of each value
    std::vector<double> squared_deviations;  // the sum of squared deviations from the mean

    running_statistics() = default;
    explicit running_statistics(std::size_t values)
        : mean(values, 0.0), squared_deviations(values, 0.0) {}
};

// Adds one file's values, one for each value of the statistics; files are added in file order.
void add_observation(running_statistics& statistics, std::span<const double> values);

// s / sqrt(V): s the sample standard deviation (divisor V - 1) of value k over the V files added;
// nan with fewer than two files.
double standard_error(const running_statistics& statistics, std::size_t k);
std::vector<double> standard_errors(const running_statistics& statistics);

// standard_errors without a copy: the sums of squared deviations become the standard errors and
// are handed out, the means are released; the statistics are spent.
std::vector<double> take_standard_errors(running_statistics& statistics);

}  // namespace dislocorr
