// What a run keeps of each file beside its maps, for the per-file series, the correlation check,
// the summed pair counts and the like-sign maps normalised by the pairs that exist: per kind the
// file's integral (the mean of its estimate's cells), its mean over a disc of separations around
// zero, and, when asked for, its integer pair counts. Everything is a function of the file's
// estimates and numbers of entries alone, so it may be made on any thread or rank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "correlation/estimate.hpp"
#include "correlation/profiles.hpp"
#include "mesh/cell_map.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/pair_kind.hpp"

namespace dislocorr {

// The flat indices, ascending, of the cells whose centres lie within radius of zero separation
// (r <= radius, to within 1e-9 of the radius).
std::vector<std::uint32_t> near_disc_cells(const mesh_geometry& geometry, double radius);

struct digest_request {
    bool wanted = false;     // near means
    bool integrals = false;  // and integrals
    bool counts = false;     // the integer pair counts as well
    std::vector<std::uint32_t> near_cells;
};

struct file_digest {
    // nan for a kind without an estimate (no pairs to normalise).
    per_kind<double> integral;
    per_kind<double> near;
    // With counts: each kind's pair counts, empty for a kind without an estimate.
    per_kind<std::vector<std::uint64_t>> counts;
};

// The pair counts from which an estimate was made with n_a x n_b pairs: the estimate
// count * cells / (n_a * n_b) - 1 is recomputed from each count found, which must give the
// estimate's bits; nullopt where no count does (more pairs than a double resolves).
std::optional<std::vector<std::uint64_t>> counts_of_estimate(const cell_map& estimate,
                                                             std::uint64_t n_a, std::uint64_t n_b);

// The pair counts of each kind divide like-sign maps by n (n - 1) instead of n * n: the estimate
// of a count there, (count * cells) / (n * (n - 1)) - 1, in that order; a list of one entry has
// no such pairs and adds nothing.
void add_like_pair_estimates(const std::vector<std::uint64_t>& counts, std::uint64_t n,
                             cell_map& sum);

// The digest of a file from its estimates (maps or deferred).
file_digest digest_of(const configuration_estimates& estimates, std::uint64_t n_plus,
                      std::uint64_t n_minus, const digest_request& request);
file_digest digest_of(const deferred_estimates& estimates, std::uint64_t n_plus,
                      std::uint64_t n_minus, const digest_request& request, int N_x, int N_y);

// The digest of a file that was not valid, or of a kind without estimate: nan everywhere.
file_digest empty_digest();

// The lengths of the two lists a kind pairs, n_a and n_b.
std::uint64_t first_list_length(std::uint64_t n_plus, std::uint64_t n_minus, pair_kind kind);
std::uint64_t second_list_length(std::uint64_t n_plus, std::uint64_t n_minus, pair_kind kind);

}  // namespace dislocorr
