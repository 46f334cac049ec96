/*
 * Counts one share of a configuration's pairs by cutting the first list of each pairing into a row
 * range and handing that range to count_pairs. The second list is not divided among the shares, so
 * a share needs both lists in full. The three pairings go to separate histograms, each filled by
 * up to three additive calls.
 */
#include "driver/pair_rows.hpp"

namespace dislocorr {

row_range share_rows(std::size_t row_count, std::size_t share, std::size_t share_count) {
    // Neighbouring shares compute their common boundary with the same expression, so no row is
    // lost or taken twice: 10 rows in 3 shares give [0, 3), [3, 6) and [6, 10). With fewer rows
    // than shares some ranges are empty. share_count must not be zero.
    return {row_count * share / share_count, row_count * (share + 1) / share_count};
}

// With the skip, second must hold at least rows.end entries, because it is cut at both ends of the
// row range.
void count_pair_rows(std::span<const pos2d> first, std::span<const pos2d> second, row_range rows,
                     bool skip_equal_indices, const mesh_geometry& geometry,
                     pair_histogram& histogram) {
    const std::span<const pos2d> own_rows = first.subspan(rows.begin, rows.end - rows.begin);
    if (!skip_equal_indices) {
        count_pairs(own_rows, second, false, geometry, histogram);
        return;
    }
    // The skipped pairs i == j lie in the square block of columns [begin, end); inside it the
    // local indices of both sub-lists are equal exactly when the whole-list indices are.
    count_pairs(own_rows, second.first(rows.begin), false, geometry, histogram);
    count_pairs(own_rows, second.subspan(rows.begin, rows.end - rows.begin), true, geometry,
                histogram);
    count_pairs(own_rows, second.subspan(rows.end), false, geometry, histogram);
}

configuration_histograms count_configuration_pair_share(std::span<const pos2d> plus,
                                                        std::span<const pos2d> minus,
                                                        std::size_t share, std::size_t share_count,
                                                        const mesh_geometry& geometry) {
    configuration_histograms h{
        pair_histogram(geometry.N_x, geometry.N_y), pair_histogram(geometry.N_x, geometry.N_y),
        pair_histogram(geometry.N_x, geometry.N_y), plus.size(), minus.size()};
    const row_range plus_rows = share_rows(plus.size(), share, share_count);
    const row_range minus_rows = share_rows(minus.size(), share, share_count);
    count_pair_rows(plus, plus, plus_rows, true, geometry, h.pp);
    count_pair_rows(plus, minus, plus_rows, false, geometry, h.pm);
    count_pair_rows(minus, minus, minus_rows, true, geometry, h.mm);
    return h;
}

}  // namespace dislocorr
