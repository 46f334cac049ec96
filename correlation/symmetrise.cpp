#include "correlation/symmetrise.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dislocorr {
namespace {

double symmetrised_cell(const cell_map& M, int ix, int iy) {
    const int N_x = M.N_x;
    const int N_y = M.N_y;
    if (ix >= 1 && iy >= 1) {
        return 0.25 * (((M(ix, iy) + M(N_x - ix, N_y - iy)) + M(N_x - ix, iy)) + M(ix, N_y - iy));
    }
    if (ix >= 1) return 0.5 * (M(ix, 0) + M(N_x - ix, 0));
    if (iy >= 1) return 0.5 * (M(0, iy) + M(0, N_y - iy));
    return M(0, 0);
}

// The inner cells 1 to N_y - 1 of row ix, from the row and its mirror row N_x - ix, in the order
// of the rule.
void symmetrise_inner_from(const double* row, const double* mirror_row, double* result, int N_y,
                           int from) {
    for (int iy = from; iy < N_y; ++iy) {
        result[iy] = 0.25 * (((row[iy] + mirror_row[N_y - iy]) + mirror_row[iy]) + row[N_y - iy]);
    }
}

#if defined(__x86_64__)
// Four cells iy to iy + 3 a vector; the mirrored cells N_y - iy - 3 to N_y - iy are loaded
// together and reversed. The same operations in the same order: the bits of the scalar loop.
__attribute__((target("avx2"))) void symmetrise_inner_avx2(const double* row,
                                                           const double* mirror_row, double* result,
                                                           int N_y) {
    const __m256d quarter = _mm256_set1_pd(0.25);
    int iy = 1;
    for (; iy + 3 <= N_y - 1; iy += 4) {
        const __m256d a = _mm256_loadu_pd(row + iy);
        const __m256d b = _mm256_permute4x64_pd(_mm256_loadu_pd(mirror_row + (N_y - iy - 3)), 0x1B);
        const __m256d c = _mm256_loadu_pd(mirror_row + iy);
        const __m256d d = _mm256_permute4x64_pd(_mm256_loadu_pd(row + (N_y - iy - 3)), 0x1B);
        const __m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a, b), c), d);
        _mm256_storeu_pd(result + iy, _mm256_mul_pd(quarter, sum));
    }
    symmetrise_inner_from(row, mirror_row, result, N_y, iy);
}
#endif

void symmetrise_inner_row(const double* row, const double* mirror_row, double* result, int N_y) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        symmetrise_inner_avx2(row, mirror_row, result, N_y);
        return;
    }
#endif
    symmetrise_inner_from(row, mirror_row, result, N_y, 1);
}

}  // namespace

void symmetrise_map(const cell_map& M, cell_map& out) {
    const int N_x = M.N_x;
    const int N_y = M.N_y;
    for (int ix = 0; ix < N_x; ++ix) {
        out(ix, 0) = symmetrised_cell(M, ix, 0);
        if (ix == 0) {
            for (int iy = 1; iy < N_y; ++iy) out(0, iy) = symmetrised_cell(M, 0, iy);
            continue;
        }
        symmetrise_inner_row(&M.cells[cell_index(ix, 0, N_y)],
                             &M.cells[cell_index(N_x - ix, 0, N_y)],
                             &out.cells[cell_index(ix, 0, N_y)], N_y);
    }
}

void symmetrise_maps(run_maps& maps) {
    for (const pair_kind kind : pair_kinds)
        symmetrise_map(maps.plain[kind], maps.symmetrised[kind]);
}

void symmetrise_window_map(const cell_map& M, cell_map& out, const mesh_window& window,
                           const mesh_geometry& geometry) {
    const window_axis& x = window.x;
    const window_axis& y = window.y;
    for (int r = 0; r < x.count; ++r) {
        const int ix = x.first + r;
        const int mr = mirrored_cell(ix, geometry.N_x) - x.first;
        for (int c = 0; c < y.count; ++c) {
            const int iy = y.first + c;
            const int mc = mirrored_cell(iy, geometry.N_y) - y.first;
            double value = M(r, c);
            if (ix >= 1 && iy >= 1) {
                value = 0.25 * (((M(r, c) + M(mr, mc)) + M(mr, c)) + M(r, mc));
            } else if (ix >= 1) {
                value = 0.5 * (M(r, c) + M(mr, c));
            } else if (iy >= 1) {
                value = 0.5 * (M(r, c) + M(r, mc));
            }
            out(r, c) = value;
        }
    }
}

void symmetrise_window_maps(run_maps& maps, const mesh_window& window,
                            const mesh_geometry& geometry) {
    for (const pair_kind kind : pair_kinds) {
        symmetrise_window_map(maps.plain[kind], maps.symmetrised[kind], window, geometry);
    }
}

}  // namespace dislocorr
