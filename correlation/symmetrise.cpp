#include "correlation/symmetrise.hpp"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dislocorr {
namespace {

// Cells [from, end) of a block row off both zero lines, from the row and its mirror row: the
// image of cell c along y is cell m - c of either row.
void mirror_means_of_row(const double* row, const double* mirror_row, double* result, int from,
                         int end, int m) {
    for (int c = from; c < end; ++c) {
        result[c] = mirror_mean(row[c], mirror_row[m - c], mirror_row[c], row[m - c]);
    }
}

#if defined(__x86_64__)
// Four cells c to c + 3 a vector; their images m - c - 3 to m - c are loaded together and
// reversed. The operations of mirror_mean in its order: the bits of the scalar loop.
__attribute__((target("avx2"))) void mirror_means_of_row_avx2(const double* row,
                                                              const double* mirror_row,
                                                              double* result, int from, int end,
                                                              int m) {
    const __m256d quarter = _mm256_set1_pd(0.25);
    int c = from;
    for (; c + 4 <= end; c += 4) {
        const __m256d cell = _mm256_loadu_pd(row + c);
        const __m256d both = _mm256_permute4x64_pd(_mm256_loadu_pd(mirror_row + (m - c - 3)), 0x1B);
        const __m256d x_reversed = _mm256_loadu_pd(mirror_row + c);
        const __m256d y_reversed = _mm256_permute4x64_pd(_mm256_loadu_pd(row + (m - c - 3)), 0x1B);
        const __m256d sum =
            _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(cell, both), x_reversed), y_reversed);
        _mm256_storeu_pd(result + c, _mm256_mul_pd(quarter, sum));
    }
    mirror_means_of_row(row, mirror_row, result, c, end, m);
}
#endif

void mirror_means_of_row(kernel_isa isa, const double* row, const double* mirror_row,
                         double* result, int from, int end, int m) {
#if defined(__x86_64__)
    if (isa != kernel_isa::scalar) {
        mirror_means_of_row_avx2(row, mirror_row, result, from, end, m);
        return;
    }
#endif
    (void)isa;
    mirror_means_of_row(row, mirror_row, result, from, end, m);
}

// The symmetrised block of cells x by y of an N_x x N_y mesh (the whole mesh, or the kept block
// of a window, which holds the images of its cells): block cell (r, c) is mesh cell
// (x.first + r, y.first + c), and the image N - k of mesh cell k lies at block index
// N - k - first.
void symmetrise_block(const cell_map& M, cell_map& out, window_axis x, window_axis y, int N_x,
                      int N_y, kernel_isa isa) {
    // Column 0 is mesh cell 0, its own image, only where the block starts at the box edge; the
    // image of every other column c is column m - c.
    const int inner_from = y.first == 0 ? 1 : 0;
    const int m = N_y - 2 * y.first;
    for (int r = 0; r < x.count; ++r) {
        const int ix = x.first + r;
        double* result = &out.cells[cell_index(r, 0, y.count)];
        const double* row = &M.cells[cell_index(r, 0, y.count)];
        if (ix == 0) {
            if (inner_from == 1) result[0] = row[0];
            for (int c = inner_from; c < y.count; ++c) result[c] = mirror_mean(row[c], row[m - c]);
            continue;
        }
        const double* mirror_row = &M.cells[cell_index(N_x - ix - x.first, 0, y.count)];
        if (inner_from == 1) result[0] = mirror_mean(row[0], mirror_row[0]);
        mirror_means_of_row(isa, row, mirror_row, result, inner_from, y.count, m);
    }
}

}  // namespace

// Alike in type by their meaning: the row, its cell count and the ends of the run of cells.
void symmetrise_row_cells(const double* row, const double* mirror_row,
                          // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
                          int ix, int N_y, int from, int end, double* result) {
    const int inner_from = std::max(from, 1);
    if (ix == 0) {
        if (from == 0 && end > 0) result[0] = row[0];
        for (int c = inner_from; c < end; ++c) result[c] = mirror_mean(row[c], row[N_y - c]);
        return;
    }
    if (from == 0 && end > 0) result[0] = mirror_mean(row[0], mirror_row[0]);
    if (inner_from < end) {
        mirror_means_of_row(selected_kernel_isa(), row, mirror_row, result, inner_from, end, N_y);
    }
}

void symmetrise_map(const cell_map& M, cell_map& out, kernel_isa isa) {
    symmetrise_block(M, out, {0, M.N_x}, {0, M.N_y}, M.N_x, M.N_y, isa);
}

void symmetrise_map(const cell_map& M, cell_map& out) {
    symmetrise_map(M, out, selected_kernel_isa());
}

void symmetrise_maps(run_maps& maps) {
    for (const pair_kind kind : pair_kinds)
        symmetrise_map(maps.plain[kind], maps.symmetrised[kind]);
}

void symmetrise_window_map(const cell_map& M, cell_map& out, const mesh_window& window,
                           const mesh_geometry& geometry, kernel_isa isa) {
    symmetrise_block(M, out, window.x, window.y, geometry.x.N, geometry.y.N, isa);
}

void symmetrise_window_map(const cell_map& M, cell_map& out, const mesh_window& window,
                           const mesh_geometry& geometry) {
    symmetrise_window_map(M, out, window, geometry, selected_kernel_isa());
}

void symmetrise_window_maps(run_maps& maps, const mesh_window& window,
                            const mesh_geometry& geometry) {
    for (const pair_kind kind : pair_kinds) {
        symmetrise_window_map(maps.plain[kind], maps.symmetrised[kind], window, geometry);
    }
}

}  // namespace dislocorr
