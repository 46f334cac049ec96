/*
 * Turns the positions of plus and minus entries into pair counts per mesh cell of separation, and
 * those counts into estimates added to running maps. The positions become sorted columns, the
 * pairs of each kind are split into blocks of whole rows, and a kernel counts each block into a
 * 32-bit scratch array that is then added to that kind's histogram. The estimates divide by the
 * list lengths carried with the histograms, so counting must finish before normalising.
 * count_pairs stands apart from this path as a plain double loop over two lists.
 */
#include <algorithm>

#include "correlation/correlation.hpp"
#include "correlation/pair_kernel.hpp"

namespace dislocorr {

mesh_geometry make_mesh_geometry(double L_x, double L_y, int N_x, int N_y) {
    mesh_geometry geometry{};
    geometry.L_x = L_x;
    geometry.L_y = L_y;
    geometry.N_x = N_x;
    geometry.N_y = N_y;
    geometry.half_L_x = 0.5 * L_x;
    geometry.half_L_y = 0.5 * L_y;
    geometry.cell_size_x = L_x / static_cast<double>(N_x);
    geometry.cell_size_y = L_y / static_cast<double>(N_y);
    geometry.cell_count = static_cast<double>(N_x * N_y);
    return geometry;
}

// The two outer dimensions have length one, and add_estimate reads only map[0][0]. Cells start at
// zero because estimates are summed into them.
correlation_map make_correlation_map(int N_x, int N_y) {
    return correlation_map(
        1, std::vector<double_matrix>(
               1, double_matrix(static_cast<std::size_t>(N_x),
                                double_vector(static_cast<std::size_t>(N_y), 0.0))));
}

// Each separation runs from first to second and is wrapped by normdist before binning. On a 10 x
// 10 box with unit cells, (1, 1) to (3, 1) differs by (2, 0), and (2 + 5 + 0.5) / 1 truncates to
// 7, (0 + 5 + 0.5) / 1 to 5: cell (7, 5).
void count_pairs(std::span<const pos2d> first, std::span<const pos2d> second,
                 bool skip_equal_indices, const mesh_geometry& g, pair_histogram& histogram) {
    for (std::size_t i = 0; i < first.size(); ++i) {
        const pos2d a = first[i];
        for (std::size_t j = 0; j < second.size(); ++j) {
            // Compares indices, not positions: two entries at the same spot still form pairs, and
            // only an entry with itself is left out.
            if (skip_equal_indices && j == i) continue;
            const int ix =
                mesh_bin(normdist(second[j].x - a.x, g.L_x), g.half_L_x, g.cell_size_x, g.N_x);
            const int iy =
                mesh_bin(normdist(second[j].y - a.y, g.L_y), g.half_L_y, g.cell_size_y, g.N_y);
            ++histogram.at(ix, iy);
        }
    }
}

configuration_columns sorted_configuration(std::span<const pos2d> plus,
                                           std::span<const pos2d> minus) {
    return {sorted_columns(plus), sorted_columns(minus)};
}

// The block points into columns, which must outlive it. Like-sign kinds pair a list with itself
// and so skip equal indices; pm pairs two separate lists and keeps every index.
pair_block block_of(const configuration_columns& columns, const kind_block& block) {
    switch (block.kind) {
        case pair_kind::pm:
            return {&columns.plus, &columns.minus, block.row_begin, block.row_end, false};
        case pair_kind::mm:
            return {&columns.minus, &columns.minus, block.row_begin, block.row_end, true};
        case pair_kind::pp:
            break;
    }
    return {&columns.plus, &columns.plus, block.row_begin, block.row_end, true};
}

namespace {

// An empty block is made first, only to learn which list supplies the rows of this kind; its size
// then bounds the real block.
pair_block whole_kind(const configuration_columns& columns, pair_kind kind) {
    const std::size_t rows = block_of(columns, {kind, 0, 0}).first->size();
    return block_of(columns, {kind, 0, rows});
}

}  // namespace

// Cuts each kind into consecutive row ranges that cover every row once, so adding up the blocks
// gives the whole count. With 70 plus entries and a limit of 200 pairs, a pp row holds 69 pairs,
// 200 / 69 gives 2 rows a block, and pp becomes 35 blocks. A row longer than the limit still forms
// a block of its own.
std::vector<kind_block> split_configuration(const configuration_columns& columns,
                                            std::uint64_t pairs_per_block) {
    std::vector<kind_block> blocks;
    for (const pair_kind kind : {pair_kind::pp, pair_kind::pm, pair_kind::mm}) {
        const pair_block whole = whole_kind(columns, kind);
        const std::size_t rows = whole.row_end;
        if (whole.pair_count() == 0) continue;
        // Pairs in one row: a like-sign row lacks the pair of its entry with itself. The floor of
        // 1 keeps the division below defined.
        const std::uint64_t per_row =
            std::max<std::uint64_t>(1, whole.second->size() - (whole.skip_equal_indices ? 1 : 0));
        // Whole rows per block, at least one, and never more pairs than a 32-bit cell can count.
        const std::uint64_t limit = std::min<std::uint64_t>(pairs_per_block, largest_block_pairs);
        const std::size_t rows_per_block =
            static_cast<std::size_t>(std::max<std::uint64_t>(1, limit / per_row));
        for (std::size_t begin = 0; begin < rows; begin += rows_per_block) {
            blocks.push_back({kind, begin, std::min(rows, begin + rows_per_block)});
        }
    }
    return blocks;
}

std::uint64_t configuration_pair_count(const configuration_columns& columns) {
    std::uint64_t total = 0;
    for (const pair_kind kind : {pair_kind::pp, pair_kind::pm, pair_kind::mm}) {
        total += whole_kind(columns, kind).pair_count();
    }
    return total;
}

pair_histogram& histogram_of(configuration_histograms& histograms, pair_kind kind) {
    switch (kind) {
        case pair_kind::pm:
            return histograms.pm;
        case pair_kind::mm:
            return histograms.mm;
        case pair_kind::pp:
            break;
    }
    return histograms.pp;
}

// The histogram needs at least as many cells as counts, in the same flat order.
void add_counts(std::span<const std::uint32_t> counts, pair_histogram& histogram) {
    for (std::size_t k = 0; k < counts.size(); ++k) histogram.counts[k] += counts[k];
}

void count_block(const configuration_columns& columns, const kind_block& block,
                 const mesh_geometry& geometry, pair_kernel kernel,
                 std::vector<std::uint32_t>& scratch, configuration_histograms& histograms) {
    // The kernel only increments, so the scratch must start at zero for each block; assign reuses
    // the storage when the mesh stays the same.
    scratch.assign(static_cast<std::size_t>(geometry.N_x) * static_cast<std::size_t>(geometry.N_y),
                   0);
    kernel(block_of(columns, block), geometry, scratch.data());
    add_counts(scratch, histogram_of(histograms, block.kind));
}

// The list lengths are stored here because the normalisation later needs them and cannot recover
// them from the counts.
configuration_histograms empty_histograms(const configuration_columns& columns,
                                          const mesh_geometry& geometry) {
    return {pair_histogram(geometry.N_x, geometry.N_y), pair_histogram(geometry.N_x, geometry.N_y),
            pair_histogram(geometry.N_x, geometry.N_y), columns.plus.size(), columns.minus.size()};
}

configuration_histograms count_configuration_pairs(std::span<const pos2d> plus,
                                                   std::span<const pos2d> minus,
                                                   const mesh_geometry& geometry) {
    return count_configuration_columns(sorted_configuration(plus, minus), geometry);
}

configuration_histograms count_configuration_columns(const configuration_columns& columns,
                                                     const mesh_geometry& geometry) {
    configuration_histograms h = empty_histograms(columns, geometry);
    const pair_kernel kernel = kernel_for(selected_kernel_isa());
    std::vector<std::uint32_t> scratch;
    for (const kind_block& block : split_configuration(columns, largest_block_pairs)) {
        count_block(columns, block, geometry, kernel, scratch, h);
    }
    return h;
}

// Gives count * cells / (n_a * n_b) - 1, which is 0 for a cell holding its even share of the pairs
// and -1 for an empty one. Both lengths must be positive, or the division is 0 / 0. Multiplying
// before dividing fixes the rounding, and counts_of_estimate relies on the same order to recover
// counts bit for bit.
std::vector<double> pair_estimate(const pair_histogram& histogram, std::uint64_t n_a,
                                  std::uint64_t n_b, double cell_count) {
    std::vector<double> estimate(histogram.counts.size());
    const double pair_total = static_cast<double>(n_a * n_b);
    for (std::size_t cell = 0; cell < estimate.size(); ++cell) {
        double c = static_cast<double>(histogram.counts[cell]);
        c = c * cell_count;
        c = c / pair_total;
        estimate[cell] = c - 1.0;
    }
    return estimate;
}

// Walks the map with ix outside and iy inside, matching the flat index ix * N_y + iy; the estimate
// must hold a value for every cell of the map.
void add_estimate(std::span<const double> estimate, correlation_map& map) {
    double_matrix& cells = map[0][0];
    std::size_t cell = 0;
    for (double_vector& row : cells) {
        for (double& value : row) {
            value = estimate[cell] + value;
            ++cell;
        }
    }
}

void add_pair_estimate(const pair_histogram& histogram, std::uint64_t n_a, std::uint64_t n_b,
                       double cell_count, correlation_map& map) {
    add_estimate(pair_estimate(histogram, n_a, n_b, cell_count), map);
}

// A kind is set only when both of its lists have entries, which keeps a zero normaliser out of
// pair_estimate. A single plus entry still sets pp: no pairs over 1 * 1, so -1 in every cell.
configuration_estimates estimate_configuration(const configuration_histograms& h,
                                               double cell_count) {
    configuration_estimates e;
    if (h.n_plus > 0) e.pp = pair_estimate(h.pp, h.n_plus, h.n_plus, cell_count);
    if (h.n_plus > 0 && h.n_minus > 0) e.pm = pair_estimate(h.pm, h.n_plus, h.n_minus, cell_count);
    if (h.n_minus > 0) e.mm = pair_estimate(h.mm, h.n_minus, h.n_minus, cell_count);
    return e;
}

// An unset kind leaves its map untouched, which differs from adding an estimate of -1 everywhere.
void add_configuration_estimates(const configuration_estimates& e, correlation_map& pp,
                                 correlation_map& pm, correlation_map& mm) {
    if (e.pp) add_estimate(*e.pp, pp);
    if (e.pm) add_estimate(*e.pm, pm);
    if (e.mm) add_estimate(*e.mm, mm);
}

void add_configuration_estimates(const configuration_histograms& h, double cell_count,
                                 correlation_map& pp, correlation_map& pm, correlation_map& mm) {
    add_configuration_estimates(estimate_configuration(h, cell_count), pp, pm, mm);
}

// Reads only the first list of each sign, so plus and minus must each hold at least one list,
// though that list may be empty.
void accumulate_configuration(const dislocation_lists& plus, const dislocation_lists& minus,
                              const mesh_geometry& geometry, correlation_map& pp,
                              correlation_map& pm, correlation_map& mm) {
    const configuration_histograms histograms =
        count_configuration_pairs(plus[0], minus[0], geometry);
    add_configuration_estimates(histograms, geometry.cell_count, pp, pm, mm);
}

}  // namespace dislocorr
