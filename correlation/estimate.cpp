#include "correlation/estimate.hpp"

#include <cstddef>

namespace dislocorr {
namespace {

struct list_lengths {
    std::uint64_t first;
    std::uint64_t second;
};

// The lengths of the two lists a kind pairs: the product is the number of pairs the estimate is
// normalised by (n * n for a list with itself, although a dislocation is not its own pair).
list_lengths lengths_of(const configuration_histograms& histograms, pair_kind kind) {
    switch (kind) {
        case pair_kind::pm:
            return {histograms.n_plus, histograms.n_minus};
        case pair_kind::mm:
            return {histograms.n_minus, histograms.n_minus};
        case pair_kind::pp:
            break;
    }
    return {histograms.n_plus, histograms.n_plus};
}

}  // namespace

cell_map pair_estimate(const pair_histogram& histogram, std::uint64_t n_a, std::uint64_t n_b) {
    cell_map estimate(histogram.N_x, histogram.N_y);
    const double cell_count = estimate.cell_count();
    const double pair_total = static_cast<double>(n_a * n_b);
    for (std::size_t cell = 0; cell < estimate.cells.size(); ++cell) {
        double c = static_cast<double>(histogram.counts[cell]);
        c = c * cell_count;
        c = c / pair_total;
        estimate.cells[cell] = c - 1.0;
    }
    return estimate;
}

configuration_estimates estimate_configuration(const configuration_histograms& histograms) {
    configuration_estimates estimates;
    for (const pair_kind kind : pair_kinds) {
        const list_lengths lengths = lengths_of(histograms, kind);
        if (lengths.first > 0 && lengths.second > 0) {
            estimates[kind] = pair_estimate(histograms.counts[kind], lengths.first, lengths.second);
        }
    }
    return estimates;
}

void add_configuration_estimates(const configuration_estimates& estimates,
                                 per_kind<cell_map>& sums) {
    for (const pair_kind kind : pair_kinds) {
        if (!estimates[kind]) continue;
        const std::vector<double>& estimate = estimates[kind]->cells;
        std::vector<double>& sum = sums[kind].cells;
        for (std::size_t cell = 0; cell < sum.size(); ++cell) {
            sum[cell] = estimate[cell] + sum[cell];
        }
    }
}

}  // namespace dislocorr
