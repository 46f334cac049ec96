#include "correlation/file_digest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/console.hpp"
#include "common/thread_scratch.hpp"
#include "correlation/averaging.hpp"
#include "correlation/profiles.hpp"

namespace dislocorr {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Alike in type by their meaning: a cell's count, the cell count and the pair total, in the
// formula's order. NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
double cell_estimate(std::uint64_t count, double cell_count, double pair_total) {
    double c = static_cast<double>(count);
    c = c * cell_count;
    c = c / pair_total;
    return c - 1.0;
}

// The integral in integral_of's order (column by column, each cell divided by the cell count
// first) and the near mean in ascending cell order, from value(cell), a cell's estimate.
template <typename Value>
void digest_values(file_digest& digest, pair_kind kind, int N_x, int N_y, Value value,
                   const digest_request& request) {
    if (request.integrals) {
        const double cell_count = static_cast<double>(N_x) * static_cast<double>(N_y);
        double integral = 0.0;
        for (int iy = 0; iy < N_y; ++iy) {
            for (int ix = 0; ix < N_x; ++ix) {
                integral = integral + value(cell_index(ix, iy, N_y)) / cell_count;
            }
        }
        digest.integral[kind] = integral;
    }
    if (request.near_cells.empty()) return;
    double sum = 0.0;
    for (const std::uint32_t cell : request.near_cells) sum = sum + value(cell);
    digest.near[kind] = sum / static_cast<double>(request.near_cells.size());
}

void take_counts(file_digest& digest, pair_kind kind,
                 std::optional<std::vector<std::uint64_t>> counts) {
    // A double resolves every count of fewer than about 2^50 pairs a cell; beyond, the counts of
    // such a file cannot be given exactly, and a wrong count is worse than none.
    if (!counts) {
        throw run_error(run_error::cause::unresolved_counts,
                        "--counts: more pairs in a cell than the counts can be given for exactly");
    }
    digest.counts[kind] = std::move(*counts);
}

void digest_map(file_digest& digest, pair_kind kind, const cell_map& estimate, std::uint64_t n_plus,
                std::uint64_t n_minus, const digest_request& request) {
    const double* cells = estimate.cells.data();
    digest_values(
        digest, kind, estimate.N_x, estimate.N_y, [cells](std::size_t k) { return cells[k]; },
        request);
    if (!request.counts) return;
    take_counts(digest, kind,
                counts_of_estimate(estimate, first_list_length(n_plus, n_minus, kind),
                                   second_list_length(n_plus, n_minus, kind)));
}

}  // namespace

std::vector<std::uint32_t> near_disc_cells(const mesh_geometry& geometry, double radius) {
    std::vector<std::uint32_t> cells;
    const double limit = radius * (1.0 + 1e-9);
    for (int ix = 0; ix < geometry.x.N; ++ix) {
        const double x = cell_centre(ix, geometry.x);
        for (int iy = 0; iy < geometry.y.N; ++iy) {
            const double y = cell_centre(iy, geometry.y);
            if (std::sqrt(x * x + y * y) <= limit) {
                cells.push_back(static_cast<std::uint32_t>(cell_index(ix, iy, geometry.y.N)));
            }
        }
    }
    return cells;
}

std::uint64_t first_list_length(std::uint64_t n_plus, std::uint64_t n_minus, pair_kind kind) {
    return kind == pair_kind::mm ? n_minus : n_plus;
}

std::uint64_t second_list_length(std::uint64_t n_plus, std::uint64_t n_minus, pair_kind kind) {
    return kind == pair_kind::pp ? n_plus : n_minus;
}

std::optional<std::vector<std::uint64_t>> counts_of_estimate(const cell_map& estimate,
                                                             std::uint64_t n_a, std::uint64_t n_b) {
    const double cell_count = estimate.cell_count();
    const double pair_total = static_cast<double>(n_a * n_b);
    std::vector<std::uint64_t> counts(estimate.cells.size());
    for (std::size_t cell = 0; cell < counts.size(); ++cell) {
        const double value = estimate.cells[cell];
        const double guess = std::nearbyint((value + 1.0) * pair_total / cell_count);
        if (!(guess >= 0.0) || guess > pair_total) return std::nullopt;
        const auto near = static_cast<std::uint64_t>(guess);
        bool found = false;
        // The guess is within one of the count wherever a count can be resolved at all.
        for (const std::uint64_t count : {near, near + 1, near - 1}) {
            if (count > n_a * n_b) continue;
            if (cell_estimate(count, cell_count, pair_total) == value) {
                counts[cell] = count;
                found = true;
                break;
            }
        }
        if (!found) return std::nullopt;
    }
    return counts;
}

void add_like_pair_estimates(const std::vector<std::uint64_t>& counts, std::uint64_t n,
                             cell_map& sum) {
    if (n < 2 || counts.empty()) return;
    const double cell_count = sum.cell_count();
    const double pair_total = static_cast<double>(n * (n - 1));
    for (std::size_t cell = 0; cell < counts.size(); ++cell) {
        sum.cells[cell] = cell_estimate(counts[cell], cell_count, pair_total) + sum.cells[cell];
    }
}

file_digest empty_digest() {
    file_digest digest;
    digest.integral = each_kind(nan);
    digest.near = each_kind(nan);
    return digest;
}

file_digest digest_of(const configuration_estimates& estimates, std::uint64_t n_plus,
                      std::uint64_t n_minus, const digest_request& request) {
    file_digest digest = empty_digest();
    for (const pair_kind kind : pair_kinds) {
        if (estimates[kind]) digest_map(digest, kind, *estimates[kind], n_plus, n_minus, request);
    }
    return digest;
}

file_digest digest_of(const deferred_estimates& estimates, std::uint64_t n_plus,
                      std::uint64_t n_minus, const digest_request& request, int N_x, int N_y) {
    file_digest digest = empty_digest();
    for (const pair_kind kind : pair_kinds) {
        if (!estimates[kind]) continue;
        const deferred_kind& deferred = *estimates[kind];
        if (deferred.map) {
            digest_map(digest, kind, *deferred.map, n_plus, n_minus, request);
            continue;
        }
        if (deferred.sparse && !request.integrals && !request.counts) {
            // Only the disc near zero is read: its cells are looked up among the touched ones,
            // not every cell of a fine mesh written out for them on every file.
            const std::vector<std::uint32_t>& touched = deferred.sparse->cells;
            // The disc's cells come in ascending order, mostly a few touched cells apart: each
            // is found by a search that gallops on from the last one found.
            std::size_t from = 0;
            digest_values(
                digest, kind, N_x, N_y,
                [&](std::size_t k) {
                    std::size_t step = 1;
                    std::size_t to = from;
                    while (to < touched.size() && touched[to] < k) {
                        from = to + 1;
                        to = std::min(touched.size(), to + step);
                        step *= 2;
                    }
                    from = static_cast<std::size_t>(
                        std::lower_bound(touched.begin() + static_cast<std::ptrdiff_t>(from),
                                         touched.begin() + static_cast<std::ptrdiff_t>(to), k) -
                        touched.begin());
                    if (from == touched.size() || touched[from] != k) return -1.0;
                    return cell_estimate(deferred.sparse->counts[from], deferred.cell_count,
                                         deferred.pair_total);
                },
                request);
            continue;
        }
        if (deferred.sparse) {
            // The estimates of every cell, and the counts of the touched ones (none elsewhere),
            // in this thread's map: a fresh one would be faulted in again for every file.
            cell_map& scratch = thread_scratch<cell_map, struct sparse_digest_tag>();
            const cell_map& estimate = *deferred_map(estimates, kind, scratch, N_x, N_y);
            digest_values(
                digest, kind, N_x, N_y, [&estimate](std::size_t k) { return estimate.cells[k]; },
                request);
            if (request.counts) {
                std::vector<std::uint64_t>& counts = digest.counts[kind];
                counts.assign(estimate.cells.size(), 0);
                for (std::size_t k = 0; k < deferred.sparse->cells.size(); ++k) {
                    counts[deferred.sparse->cells[k]] = deferred.sparse->counts[k];
                }
            }
            continue;
        }
        // The 16-bit counts are the pair counts themselves: nothing to recover.
        digest_values(
            digest, kind, N_x, N_y,
            [&deferred](std::size_t k) { return deferred_cell_estimate(deferred, k); }, request);
        if (request.counts) {
            digest.counts[kind].assign(deferred.counts.begin(), deferred.counts.end());
        }
    }
    return digest;
}

}  // namespace dislocorr
