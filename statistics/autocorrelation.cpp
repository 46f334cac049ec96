/*
 * Centres the series on its mean, then adds normalised autocovariances lag by lag until the window
 * suits the running tau. Series too short or without spread return the default estimate early. The
 * tau found can be passed on to get a block length.
 */
#include "statistics/autocorrelation.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace dislocorr {

autocorrelation_estimate integrated_autocorrelation(std::span<const double> series) {
    autocorrelation_estimate estimate;
    const std::size_t n = series.size();
    if (n < 8) return estimate;
    double mean = 0.0;
    for (const double x : series) mean = mean + x;
    mean = mean / static_cast<double>(n);
    std::vector<double> centred(n);
    for (std::size_t i = 0; i < n; ++i) centred[i] = series[i] - mean;
    const auto autocovariance = [&](std::size_t lag) {
        double sum = 0.0;
        for (std::size_t i = 0; i + lag < n; ++i) sum = sum + centred[i] * centred[i + lag];
        // Dividing by n at every lag, not by the n - lag products summed, damps the noisy far
        // lags.
        return sum / static_cast<double>(n);
    };
    const double variance = autocovariance(0);
    // The negated comparison also turns away a NaN variance.
    if (!(variance > 0.0)) return estimate;
    // Lags beyond half the series rest on too few products to say anything.
    const std::size_t most_lags = n / 2;
    double tau = 1.0;
    std::size_t window = 0;
    for (std::size_t lag = 1; lag <= most_lags; ++lag) {
        tau = tau + 2.0 * autocovariance(lag) / variance;
        window = lag;
        if (static_cast<double>(lag) >= 5.0 * tau) break;
    }
    estimate.tau = tau;
    estimate.window = window;
    const double spread_if_independent =
        2.0 * std::sqrt(static_cast<double>(window) / static_cast<double>(n));
    // The spread term takes over once window / n exceeds 1/36: window 5 of n 20 needs tau above 4.
    estimate.correlated = tau - 1.0 > std::max(1.0, 3.0 * spread_if_independent);
    return estimate;
}

std::size_t suggested_block_length(double tau) {
    // Tau 5 gives 15; a tau below 2/3, even negative, gives 2.
    return static_cast<std::size_t>(std::ceil(std::max(2.0, 3.0 * tau)));
}

}  // namespace dislocorr
