// The pair-correlation estimate of one configuration: per cell, the number of pairs counted
// against the number expected if every pair of the configuration were spread evenly over the
// cells, minus one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "counting/pair_blocks.hpp"
#include "counting/pair_histogram.hpp"
#include "counting/sparse_counts.hpp"
#include "counting/window_counting.hpp"
#include "mesh/cell_map.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/mesh_window.hpp"
#include "mesh/pair_kind.hpp"

namespace dislocorr {

// count * cell_count / (n_a * n_b) - 1 for every cell, in exactly that order of operations
// (multiplied first, then divided), so that the result does not depend on where or how the counts
// were obtained.
cell_map pair_estimate(const pair_histogram& histogram, std::uint64_t n_a, std::uint64_t n_b);

// The estimates of one configuration; a kind without pairs to normalise (no plus or no minus
// entries) has none and leaves its map unchanged.
using configuration_estimates = per_kind<std::optional<cell_map>>;
configuration_estimates estimate_configuration(const configuration_histograms& histograms);

// Counts the configuration on this thread with the selected kernel and estimates it: the
// estimates of estimate_configuration(count_configuration_columns(columns, geometry)), without
// the 64-bit histograms for a kind whose pairs fit into one block.
configuration_estimates estimate_configuration_columns(const configuration_columns& columns,
                                                       const mesh_geometry& geometry);

// One kind's estimates of a configuration as they wait to be added on another thread than the
// one that counted them: 16-bit counts and the table of their estimates, a quarter of the bytes
// of the estimates (which must otherwise travel between the caches of two cores), or, where a
// count does not fit into 16 bits or no table applies, the estimate map itself; or, where the
// pairs reach few cells, the counts of those cells alone, every other cell's estimate being
// -1.0. Each gives the estimates' bits exactly.
struct deferred_kind {
    std::vector<std::uint16_t> counts;
    std::vector<double> table;  // the estimate of a count below table.size()
    double cell_count = 0.0;
    double pair_total = 0.0;
    std::optional<cell_map> map;          // when set, the estimates themselves (counts unused)
    std::optional<sparse_counts> sparse;  // when set, the touched cells (counts, map unused)
};
using deferred_estimates = per_kind<std::optional<deferred_kind>>;

// What a run of cells of one kind's sum owes while files that leave most cells untouched are
// added sparsely: for each cell, the additions of -1.0 of the files since the cell's last
// addition, replayed when the cell is next touched or the run is settled. files_in_cell is the
// map's own (an entry a cell, which the run writes in its cells): the files the cell's sum
// holds, counted from the moment the run began to owe. Sixteen bits keep it an eighth of the
// sums' memory; a run settles before its count would wrap.
struct owed_additions {
    std::uint16_t* files_in_cell = nullptr;
    std::uint16_t files = 0;  // the files the run has taken since it began to owe
    bool owing = false;
};

// The owed additions of the three maps of a run, each map one run of cells: the entries are
// taken (not cleared) for every cell of the mesh, and a map's pages are only touched once a file
// is added to it sparsely.
struct owing_maps {
    per_kind<std::unique_ptr<std::uint16_t[]>> files_in_cell;
    per_kind<owed_additions> owed;
    // Files whose sparse kinds wait to be added together (add_waiting_files), in file order.
    std::vector<deferred_estimates> waiting;
    // The memory of sparse counts already added, which the next files are counted into.
    std::vector<sparse_counts> spare;

    explicit owing_maps(std::size_t cells);
};

// The files that wait, at most, before they are added.
inline constexpr std::size_t most_waiting_files = 64;

// Adds the files that wait.
void add_waiting_files(per_kind<cell_map>& sums, owing_maps& owing);

// Adds the files that wait, then settle_owed_additions over the whole of each map.
void settle_maps(per_kind<cell_map>& sums, owing_maps& owing);

// Counts the configuration on this thread and adds its estimates to the sums, as
// add_configuration_estimates(estimate_configuration_columns(columns, geometry), sums) does, to
// the bit, without the estimate maps in between: for a run that keeps no statistics of them. A
// kind whose pairs reach few cells is added sparsely: the sums are those of the files after
// settle_owed_additions over each whole map.
void add_configuration_columns_estimates(const configuration_columns& columns,
                                         const mesh_geometry& geometry, per_kind<cell_map>& sums,
                                         owing_maps& owing);

// Counts the configuration on this thread and keeps its estimates deferred.
deferred_estimates deferred_configuration_columns(const configuration_columns& columns,
                                                  const mesh_geometry& geometry);

// Whether every kind of the configuration has pairs and is counted as its touched cells alone
// (deferred_configuration_columns holds each kind sparsely).
bool counts_every_kind_sparsely(const configuration_columns& columns,
                                const mesh_geometry& geometry);

// The same, a kind of few pairs counted into the memory of sparse counts the owing maps added
// before (owing.spare).
deferred_estimates deferred_configuration_columns(const configuration_columns& columns,
                                                  const mesh_geometry& geometry, owing_maps& owing);

// Adds a file's deferred estimates to the sums on this thread, after every file before it: a
// file of sparse kinds waits with the files before it (add_waiting_files), any other is added
// at once, each kind as add_deferred_files adds it.
void add_deferred_file(deferred_estimates&& file, per_kind<cell_map>& sums, owing_maps& owing);

// The estimates as deferred ones (maps kept as they are).
deferred_estimates deferred_of(configuration_estimates&& estimates);

// add_estimate_cells for consecutive files' deferred estimates, in their order: the same
// additions, to the bit, for the cells of the sum that sparse files leave untouched once owed is
// settled.
void add_deferred_files(std::span<const deferred_estimates* const> files, pair_kind kind,
                        std::size_t cell_begin, std::size_t cell_end, per_kind<cell_map>& sums,
                        owed_additions& owed);

// Replays every cell's owed additions in [cell_begin, cell_end): the sums are then those of the
// files added so far, one after the other.
void settle_owed_additions(cell_map& sum, std::size_t cell_begin, std::size_t cell_end,
                           owed_additions& owed);

// The estimate of one cell of a deferred kind whose counts are kept (no map): the bits that
// deferred_map writes there.
double deferred_cell_estimate(const deferred_kind& kind, std::size_t cell);

// The estimate map of a kind: the map itself, or the estimates written into scratch (made to the
// size); null for a kind without estimates.
const cell_map* deferred_map(const deferred_estimates& estimates, pair_kind kind, cell_map& scratch,
                             int N_x, int N_y);

// The estimates of the cells [begin, end) of a kind, the bits deferred_map writes there, into
// out[0, end - begin); zeros for a kind without estimates (as the statistics take such a kind).
void deferred_cells(const deferred_estimates& estimates, pair_kind kind, std::size_t begin,
                    std::size_t end, double* out);

// Adds each estimate to the sum of its kind, cell by cell. Done in file order only, so that every
// sum is the same for every thread and rank count.
void add_configuration_estimates(const configuration_estimates& estimates,
                                 per_kind<cell_map>& sums);

// The same for the cells [cell_begin, cell_end) of one kind: different cells are independent, so
// the ranges of a map may be added on different threads, each range in file order.
void add_estimate_cells(const configuration_estimates& estimates, pair_kind kind,
                        std::size_t cell_begin, std::size_t cell_end, per_kind<cell_map>& sums);

// The estimates of a windowed count, one map of the kept block per kind: each kept cell is
// count * cell_count / (n_a * n_b) - 1 with the cell count of the whole mesh, the operations of
// pair_estimate, so that it has the bits of the same cell of the whole-mesh estimate.
configuration_estimates estimate_window_counts(const window_counts& counts, std::uint64_t n_plus,
                                               std::uint64_t n_minus, const mesh_window& window,
                                               const mesh_geometry& geometry);

// The estimate of one cell that holds count pairs of a kind normalised by pair_total (n_a * n_b)
// pairs, on a mesh of cell_count cells: the bits that pair_estimate gives such a cell, wherever
// the count was gathered.
double cell_estimate_of_count(std::uint64_t count, double cell_count, double pair_total);

}  // namespace dislocorr
