/*
 * Sums pair counts and like-sign maps over the valid files and collects a row for every file.
 * make_file_ledger turns the options into flags, a digest request and sums sized for the mesh;
 * note_file follows those flags, so it needs a ledger made that way. Both kinds of sums are fed
 * from the integer counts of one digest per file. Nothing here locks the ledger, so files must be
 * noted one at a time, and the rows keep the order of the calls.
 */
#include "snapshot/file_ledger.hpp"

#include "snapshot/file_processing.hpp"

namespace dislocorr {

std::optional<file_ledger> make_file_ledger(const per_file_request& request, bool errors,
                                            const mesh_geometry& geometry) {
    if (!request.series && !request.counts && !request.like_pairs && !errors) return std::nullopt;
    file_ledger ledger;
    ledger.keeps_rows = request.series || errors;
    ledger.counts = request.counts;
    ledger.like_pairs = request.like_pairs;
    ledger.request.wanted = true;
    ledger.request.integrals = request.series;
    // The like-sign sums are computed from the integer counts too, so either option makes the
    // digest carry them.
    ledger.request.counts = request.counts || request.like_pairs;
    ledger.request.near_cells =
        near_disc_cells(geometry, request.near_radius.value_or(default_near_radius(geometry)));
    // Widened before multiplying: 46341 x 46341 = 2147488281 would already overflow a 32-bit int.
    const std::size_t cells =
        static_cast<std::size_t>(geometry.x.N) * static_cast<std::size_t>(geometry.y.N);
    if (request.counts) {
        // add_counts_of indexes these vectors by cell without resizing them, so they must have
        // their full length before the first file.
        for (const pair_kind kind : pair_kinds) ledger.totals.counts[kind].assign(cells, 0);
    }
    if (request.like_pairs) {
        ledger.like_sums[pair_kind::pp] = cell_map(geometry.x.N, geometry.y.N);
        ledger.like_sums[pair_kind::mm] = cell_map(geometry.x.N, geometry.y.N);
    }
    return ledger;
}

namespace {

void add_counts_of(pair_count_totals& totals, const file_digest& digest, std::uint64_t n_plus,
                   std::uint64_t n_minus) {
    totals.valid_files += 1;
    totals.plus_entries += n_plus;
    totals.minus_entries += n_minus;
    for (const pair_kind kind : pair_kinds) {
        const std::vector<std::uint64_t>& counts = digest.counts[kind];
        // A kind without counts in this digest adds neither pairs nor a normaliser, so the two
        // stay in step.
        if (counts.empty()) continue;
        std::vector<std::uint64_t>& sum = totals.counts[kind];
        std::uint64_t pairs = 0;
        for (std::size_t cell = 0; cell < counts.size(); ++cell) {
            sum[cell] += counts[cell];
            pairs += counts[cell];
        }
        totals.pairs[kind] += pairs;
        // The product is taken per file and then summed, because pairs are formed only within a
        // file: lists of 3 by 3 and 2 by 2 entries give 9 + 4 = 13, not 5 x 5 = 25.
        totals.normalisers[kind] +=
            first_list_length(n_plus, n_minus, kind) * second_list_length(n_plus, n_minus, kind);
    }
}

}  // namespace

void note_file(file_ledger& ledger, const std::string& name, const file_outcome& outcome,
               bool valid) {
    // Owns a digest made here, while the pointer below refers either to it or to the one in the
    // outcome. It is declared at this level so that it lives until the row is filled. For an
    // invalid file the pointer stays null, and each use is guarded by valid.
    std::optional<file_digest> made;
    const file_digest* digest = nullptr;
    if (valid) {
        if (outcome.digest) {
            digest = &*outcome.digest;
        } else {
            made = digest_of(outcome.estimates, outcome.n_plus, outcome.n_minus, ledger.request);
            digest = &*made;
        }
    }
    if (valid && ledger.counts)
        add_counts_of(ledger.totals, *digest, outcome.n_plus, outcome.n_minus);
    if (valid && ledger.like_pairs) {
        add_like_pair_estimates(digest->counts[pair_kind::pp], outcome.n_plus,
                                ledger.like_sums[pair_kind::pp]);
        add_like_pair_estimates(digest->counts[pair_kind::mm], outcome.n_minus,
                                ledger.like_sums[pair_kind::mm]);
    }
    if (!ledger.keeps_rows) return;
    series_row row;
    row.name = name;
    row.valid = valid;
    if (valid) {
        row.n_plus = outcome.n_plus;
        row.n_minus = outcome.n_minus;
        // Only the integral and near values are copied. Taking the whole digest would keep a
        // mesh-sized set of counts in every row when counts were requested.
        row.digest.integral = digest->integral;
        row.digest.near = digest->near;
    } else {
        row.digest = empty_digest();
    }
    ledger.rows.push_back(std::move(row));
}

}  // namespace dislocorr
