// The test of --errors that a plain map is its own mirror image: per file (or batch) the
// difference of every cell and its mirror cell with the x (or the y) separation reversed, and
// over the files the largest of those differences in standard errors, against the bound that
// the largest of so many pairs exceeds by chance in one run of a thousand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "statistics/statistics.hpp"

namespace dislocorr {

// The pairs of different cells that are mirror images along one axis, as flat indices into a
// map of N_x x N_y cells whose cells are first_x + ix, first_y + iy of a whole mesh of
// mesh_N_x x mesh_N_y (the mirror of cell k of an axis of N cells is N - k, cell 0 its own).
struct mirror_pairs {
    std::vector<std::uint32_t> cell;
    std::vector<std::uint32_t> mirror;
    // The pairs as runs (find_mirror_runs): consecutive pairs whose cells are consecutive and whose
    // mirror cells step by +1 (a row against its mirror row) or -1 (a row segment against its
    // reversal), so that a file's differences are taken run by run instead of pair by pair.
    struct run {
        std::uint32_t first_pair = 0;
        std::uint32_t length = 0;
        bool reversed = false;  // the mirror cells step by -1
    };
    std::vector<run> runs;
};
struct mirror_block {
    int mesh_N_x = 0;
    int mesh_N_y = 0;
    int first_x = 0;
    int first_y = 0;
    int N_x = 0;
    int N_y = 0;
};
mirror_pairs mirror_pairs_along(const mirror_block& block, bool along_x);

// The runs of the pairs, made anew from cell and mirror.
void find_mirror_runs(mirror_pairs& pairs);

// The differences map[cell] - map[mirror] of a file, into out (resized): run by run where the
// runs are found, the same subtractions.
void mirror_differences(const mirror_pairs& pairs, const double* map, std::vector<double>& out);

struct asymmetry_finding {
    bool significant = false;
    std::size_t pair = 0;  // the pair with the largest difference in standard errors
    double difference = 0.0;
    double standard_error = 0.0;
    double deviations = 0.0;  // |difference| / standard_error
    double bound = 0.0;       // the deviations the largest of the pairs reaches by chance
    std::size_t pairs = 0;    // the pairs with a spread, which the test looks at
};

// The largest difference over the files' differences (at least six files: the bound rests on
// the t distribution of V - 1 degrees of freedom, whose tails are wide below).
asymmetry_finding largest_asymmetry(const running_statistics& differences);

// The same over the differences of consecutive runs of the pairs, in order: the finding of their
// whole, its pair counted over them all.
asymmetry_finding largest_asymmetry(std::span<const running_statistics* const> runs);

// |t| that Student's t of V - 1 degrees of freedom exceeds with probability p in either
// direction, from the regularized incomplete beta function.
double two_sided_t_bound(double p, long long observations);

}  // namespace dislocorr
