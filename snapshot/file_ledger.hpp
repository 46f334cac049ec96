// What a run records of every file in file order, beside the maps: the rows of the per-file
// series (--series, and the correlation check of --errors), the summed integer pair counts
// (--counts) and the sums of the like-sign maps normalised by the n (n - 1) pairs that exist
// (--like-pairs). Fed by the reports, on the reporting thread, in file order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "correlation/file_digest.hpp"
#include "mesh/cell_map.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/pair_kind.hpp"

namespace dislocorr {

struct file_outcome;

// What the options ask to be kept of each file.
struct per_file_request {
    bool series = false;                // --series: a row per file
    bool counts = false;                // --counts
    bool like_pairs = false;            // --like-pairs
    std::optional<double> near_radius;  // --near; default_near_radius otherwise
};

struct series_row {
    std::string name;
    bool valid = false;
    std::uint64_t n_plus = 0;
    std::uint64_t n_minus = 0;
    file_digest digest;  // nan for an invalid file and for a kind without pairs
};

// The summed pair counts of each kind over the valid files, and what normalises them.
struct pair_count_totals {
    int valid_files = 0;
    std::uint64_t plus_entries = 0;  // summed over the valid files
    std::uint64_t minus_entries = 0;
    per_kind<std::vector<std::uint64_t>> counts;  // N_x x N_y counts, flat as a cell_map
    per_kind<std::uint64_t> pairs{};              // the counts' sum: the ordered pairs counted
    per_kind<std::uint64_t> normalisers{};        // the sum of n_a x n_b over the files
};

struct file_ledger {
    digest_request request;
    bool keeps_rows = false;  // the series, or the correlation check
    bool counts = false;
    bool like_pairs = false;
    std::vector<series_row> rows;  // every file, valid or not
    pair_count_totals totals;
    per_kind<cell_map> like_sums;  // pp and mm, with like_pairs
};

// The ledger a run needs for these requests and errors (the correlation check), or nullopt when
// nothing is to be recorded of each file.
std::optional<file_ledger> make_file_ledger(const per_file_request& request, bool errors,
                                            const mesh_geometry& geometry);

// Records one file in its turn; the digest of a valid file is made here from its estimates
// unless the counting half made it.
void note_file(file_ledger& ledger, const std::string& name, const file_outcome& outcome,
               bool valid);

}  // namespace dislocorr
