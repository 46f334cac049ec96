// The AVX2 pair kernel: four pairs at a time, each step the same IEEE operation as the scalar
// normdist and mesh_bin, so every lane gets the scalar cell. Only the functions marked with the
// target attribute use AVX2; the rest of the program stays baseline x86-64.
#include "correlation/pair_kernel.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#define DISLOCORR_AVX2 __attribute__((target("avx2")))

namespace dislocorr {
namespace {

struct axis_constants {
    __m256d L;
    __m256d neg_h;  // -(0.5 * L), the wrap threshold of normdist
    __m256d h;
    __m256d neg_half_L;  // -half_L, the lower clamp of mesh_bin
    __m256d half_L;
    __m256d half_cell;  // 0.5 * cell_size
    __m256d cell_size;
    __m256d reciprocal;  // 1 / cell_size, used only where it is exact (see pair_kernel.hpp)
    __m256d cell_total;  // N
    __m256d last_cell;   // N - 1
};

DISLOCORR_AVX2 axis_constants make_axis(double L, double half_L, double cell_size, int N) {
    const double h = 0.5 * L;
    return {_mm256_set1_pd(L),
            _mm256_set1_pd(-h),
            _mm256_set1_pd(h),
            _mm256_set1_pd(-half_L),
            _mm256_set1_pd(half_L),
            _mm256_set1_pd(0.5 * cell_size),
            _mm256_set1_pd(cell_size),
            _mm256_set1_pd(1.0 / cell_size),
            _mm256_set1_pd(static_cast<double>(N)),
            _mm256_set1_pd(static_cast<double>(N - 1))};
}

// mesh_bin(normdist(d, L), ...) for four raw differences, as doubles holding whole numbers.
template <quotient_form form>
DISLOCORR_AVX2 inline __m256d cell_of(__m256d d, const axis_constants& a) {
    // normdist: -h > d gives d + L, else d < h gives d, else d - L (ordered compares, so a NaN
    // takes the last branch as in the scalar code).
    const __m256d below = _mm256_cmp_pd(a.neg_h, d, _CMP_GT_OQ);
    const __m256d inside = _mm256_cmp_pd(d, a.h, _CMP_LT_OQ);
    __m256d w = _mm256_blendv_pd(_mm256_sub_pd(d, a.L), d, inside);
    w = _mm256_blendv_pd(w, _mm256_add_pd(d, a.L), below);

    // mesh_bin: w < -half_L or NaN gives 0 (not-greater-or-equal, true when unordered); then
    // w >= half_L gives N - 1; else the truncated quotient, with q >= N folded to cell 0.
    const __m256d low = _mm256_cmp_pd(w, a.neg_half_L, _CMP_NGE_UQ);
    const __m256d high = _mm256_cmp_pd(w, a.half_L, _CMP_GE_OQ);
    const __m256d t = _mm256_add_pd(_mm256_add_pd(w, a.half_L), a.half_cell);
    const __m256d q = form == quotient_form::multiply ? _mm256_mul_pd(t, a.reciprocal)
                                                      : _mm256_div_pd(t, a.cell_size);
    const __m256d top = _mm256_cmp_pd(q, a.cell_total, _CMP_NLT_UQ);
    const __m256d zero = _mm256_setzero_pd();
    __m256d cell = _mm256_round_pd(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    cell = _mm256_blendv_pd(cell, zero, top);
    cell = _mm256_blendv_pd(cell, a.last_cell, high);
    return _mm256_blendv_pd(cell, zero, low);
}

struct row_constants {
    axis_constants x;
    axis_constants y;
    __m256d row_length;  // N_y, to form ix * N_y + iy (exact: below 2^31)
};

template <quotient_form form_x, quotient_form form_y>
DISLOCORR_AVX2 inline __m128i flat_cells(const double* second_x, const double* second_y,
                                         std::size_t j, __m256d vax, __m256d vay,
                                         const row_constants& c) {
    const __m256d cx = cell_of<form_x>(_mm256_sub_pd(_mm256_loadu_pd(second_x + j), vax), c.x);
    const __m256d cy = cell_of<form_y>(_mm256_sub_pd(_mm256_loadu_pd(second_y + j), vay), c.y);
    return _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(cx, c.row_length), cy));
}

// Counts the pairs (a, second[j]) for j in [j_begin, j_end).
template <quotient_form form_x, quotient_form form_y>
DISLOCORR_AVX2 void count_row_span(double ax, double ay, const double* second_x,
                                   const double* second_y, std::size_t j_begin, std::size_t j_end,
                                   const row_constants& constants, const mesh_geometry& g,
                                   std::uint32_t* counts) {
    // A local copy: the increments through counts could alias the caller's constants, which
    // would make the compiler reload every constant after every increment.
    const row_constants c = constants;
    const __m256d vax = _mm256_set1_pd(ax);
    const __m256d vay = _mm256_set1_pd(ay);
    std::size_t j = j_begin;
    alignas(32) std::int32_t cells[8];
    for (; j + 8 <= j_end; j += 8) {
        const __m128i low = flat_cells<form_x, form_y>(second_x, second_y, j, vax, vay, c);
        const __m128i high = flat_cells<form_x, form_y>(second_x, second_y, j + 4, vax, vay, c);
        _mm256_store_si256(reinterpret_cast<__m256i*>(cells), _mm256_set_m128i(high, low));
        for (int k = 0; k < 8; ++k) ++counts[cells[k]];
    }
    const std::size_t n_y = static_cast<std::size_t>(g.N_y);
    for (; j < j_end; ++j) {
        const int ix =
            mesh_bin(normdist(second_x[j] - ax, g.L_x), g.half_L_x, g.cell_size_x, g.N_x);
        const int iy =
            mesh_bin(normdist(second_y[j] - ay, g.L_y), g.half_L_y, g.cell_size_y, g.N_y);
        ++counts[static_cast<std::size_t>(ix) * n_y + static_cast<std::size_t>(iy)];
    }
}

template <quotient_form form_x, quotient_form form_y>
DISLOCORR_AVX2 void count_rows(const pair_block& block, const mesh_geometry& g,
                               std::uint32_t* counts) {
    const row_constants c{make_axis(g.L_x, g.half_L_x, g.cell_size_x, g.N_x),
                          make_axis(g.L_y, g.half_L_y, g.cell_size_y, g.N_y),
                          _mm256_set1_pd(static_cast<double>(g.N_y))};
    const double* second_x = block.second->x.data();
    const double* second_y = block.second->y.data();
    const std::size_t n = block.second->size();
    for (std::size_t i = block.row_begin; i < block.row_end; ++i) {
        const double ax = block.first->x[i];
        const double ay = block.first->y[i];
        if (block.skip_equal_indices) {
            count_row_span<form_x, form_y>(ax, ay, second_x, second_y, 0, i, c, g, counts);
            count_row_span<form_x, form_y>(ax, ay, second_x, second_y, i + 1, n, c, g, counts);
        } else {
            count_row_span<form_x, form_y>(ax, ay, second_x, second_y, 0, n, c, g, counts);
        }
    }
}

}  // namespace

DISLOCORR_AVX2 void count_pairs_avx2(const pair_block& block, const mesh_geometry& g,
                                     std::uint32_t* counts) {
    constexpr quotient_form divide = quotient_form::divide;
    constexpr quotient_form multiply = quotient_form::multiply;
    const quotient_form form_x = quotient_form_for(g.cell_size_x);
    const quotient_form form_y = quotient_form_for(g.cell_size_y);
    if (form_x == multiply && form_y == multiply) {
        count_rows<multiply, multiply>(block, g, counts);
    } else if (form_x == multiply) {
        count_rows<multiply, divide>(block, g, counts);
    } else if (form_y == multiply) {
        count_rows<divide, multiply>(block, g, counts);
    } else {
        count_rows<divide, divide>(block, g, counts);
    }
}

}  // namespace dislocorr

#else

namespace dislocorr {
void count_pairs_avx2(const pair_block& block, const mesh_geometry& g, std::uint32_t* counts) {
    count_pairs_scalar(block, g, counts);
}
}  // namespace dislocorr

#endif
