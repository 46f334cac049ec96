// The integrated autocorrelation time of a series in its order, for the check that the files of
// a run are independent snapshots: tau = 1 + 2 (rho(1) + ... + rho(W)), rho the normalised
// autocovariance, with the window W the smallest that is at least five times tau (W), so that
// the noise of the far lags does not swamp the estimate. A series of independent values has
// tau = 1; the standard error of its mean is then s / sqrt(n), and for a correlated one about
// sqrt(tau) times that.
#pragma once

#include <cstddef>
#include <span>

namespace dislocorr {

struct autocorrelation_estimate {
    double tau = 1.0;        // in steps of the series
    std::size_t window = 0;  // W
    // Whether tau lies clearly above 1: by more than 1 and by more than three times the spread
    // that an independent series of this length shows (tau - 1 has the variance 4 W / n there).
    bool correlated = false;
};

// The estimate over the values in order; a series of fewer than eight values or without spread
// has tau = 1 and is not correlated.
autocorrelation_estimate integrated_autocorrelation(std::span<const double> series);

// The block length to suggest for a series of this autocorrelation time: the batch means of
// blocks of a few tau are close to independent.
std::size_t suggested_block_length(double tau);

}  // namespace dislocorr
