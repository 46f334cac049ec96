// The AVX-512 pair kernel: eight pairs at a time, each step the same IEEE operation as the scalar
// normdist and mesh_bin, so every lane gets the scalar cell. Only the functions marked with the
// target attribute use AVX-512; the rest of the program stays baseline x86-64.
#include "correlation/pair_kernel.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#define DISLOCORR_AVX512 __attribute__((target("avx512f")))

namespace dislocorr {
namespace {

struct axis_constants {
    __m512d L;
    __m512d neg_h;  // -(0.5 * L), the wrap threshold of normdist
    __m512d h;
    __m512d neg_half_L;  // -half_L, the lower clamp of mesh_bin
    __m512d half_L;
    __m512d half_cell;  // 0.5 * cell_size
    __m512d cell_size;
    __m512d reciprocal;  // 1 / cell_size, used only where it is exact (see pair_kernel.hpp)
    __m512d cell_total;  // N
    __m512d last_cell;   // N - 1
};

DISLOCORR_AVX512 axis_constants make_axis(double L, double half_L, double cell_size, int N) {
    const double h = 0.5 * L;
    return {_mm512_set1_pd(L),
            _mm512_set1_pd(-h),
            _mm512_set1_pd(h),
            _mm512_set1_pd(-half_L),
            _mm512_set1_pd(half_L),
            _mm512_set1_pd(0.5 * cell_size),
            _mm512_set1_pd(cell_size),
            _mm512_set1_pd(1.0 / cell_size),
            _mm512_set1_pd(static_cast<double>(N)),
            _mm512_set1_pd(static_cast<double>(N - 1))};
}

// mesh_bin(normdist(d, L), ...) for eight raw differences, as doubles holding whole numbers.
template <quotient_form form>
DISLOCORR_AVX512 inline __m512d cell_of(__m512d d, const axis_constants& a) {
    // normdist: -h > d gives d + L, else d < h gives d, else d - L (ordered compares, so a NaN
    // takes the last branch as in the scalar code).
    const __mmask8 below = _mm512_cmp_pd_mask(a.neg_h, d, _CMP_GT_OQ);
    const __mmask8 inside = _mm512_cmp_pd_mask(d, a.h, _CMP_LT_OQ);
    __m512d w = _mm512_mask_blend_pd(inside, _mm512_sub_pd(d, a.L), d);
    w = _mm512_mask_blend_pd(below, w, _mm512_add_pd(d, a.L));

    // mesh_bin: w < -half_L or NaN gives 0 (not-greater-or-equal, true when unordered); then
    // w >= half_L gives N - 1; else the truncated quotient, with q >= N folded to cell 0.
    const __mmask8 low = _mm512_cmp_pd_mask(w, a.neg_half_L, _CMP_NGE_UQ);
    const __mmask8 high = _mm512_cmp_pd_mask(w, a.half_L, _CMP_GE_OQ);
    const __m512d t = _mm512_add_pd(_mm512_add_pd(w, a.half_L), a.half_cell);
    const __m512d q = form == quotient_form::multiply ? _mm512_mul_pd(t, a.reciprocal)
                                                      : _mm512_div_pd(t, a.cell_size);
    const __mmask8 top = _mm512_cmp_pd_mask(q, a.cell_total, _CMP_NLT_UQ);
    const __m512d zero = _mm512_setzero_pd();
    // The zero-masking form (all lanes kept) avoids GCC 12's false uninitialised warning on the
    // plain one.
    __m512d cell = _mm512_maskz_roundscale_pd(0xff, q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    cell = _mm512_mask_blend_pd(top, cell, zero);
    cell = _mm512_mask_blend_pd(high, cell, a.last_cell);
    return _mm512_mask_blend_pd(low, cell, zero);
}

struct row_constants {
    axis_constants x;
    axis_constants y;
    __m512d row_length;  // N_y, to form ix * N_y + iy (exact: below 2^31)
};

// Counts the pairs (a, second[j]) for j in [j_begin, j_end).
template <quotient_form form_x, quotient_form form_y>
DISLOCORR_AVX512 void count_row_span(double ax, double ay, const double* second_x,
                                     const double* second_y, std::size_t j_begin, std::size_t j_end,
                                     const row_constants& constants, const mesh_geometry& g,
                                     std::uint32_t* counts) {
    // A local copy: the increments through counts could alias the caller's constants, which
    // would make the compiler reload every constant after every increment.
    const row_constants c = constants;
    const __m512d vax = _mm512_set1_pd(ax);
    const __m512d vay = _mm512_set1_pd(ay);
    std::size_t j = j_begin;
    alignas(32) std::int32_t cells[8];
    for (; j + 8 <= j_end; j += 8) {
        const __m512d cx = cell_of<form_x>(_mm512_sub_pd(_mm512_loadu_pd(second_x + j), vax), c.x);
        const __m512d cy = cell_of<form_y>(_mm512_sub_pd(_mm512_loadu_pd(second_y + j), vay), c.y);
        const __m512d flat = _mm512_add_pd(_mm512_mul_pd(cx, c.row_length), cy);
        // Zero-masking form for the same reason as the rounding above.
        _mm256_store_si256(reinterpret_cast<__m256i*>(cells),
                           _mm512_maskz_cvttpd_epi32(0xff, flat));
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
DISLOCORR_AVX512 void count_rows(const pair_block& block, const mesh_geometry& g,
                                 std::uint32_t* counts) {
    const row_constants c{make_axis(g.L_x, g.half_L_x, g.cell_size_x, g.N_x),
                          make_axis(g.L_y, g.half_L_y, g.cell_size_y, g.N_y),
                          _mm512_set1_pd(static_cast<double>(g.N_y))};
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

DISLOCORR_AVX512 void count_pairs_avx512(const pair_block& block, const mesh_geometry& g,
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
void count_pairs_avx512(const pair_block& block, const mesh_geometry& g, std::uint32_t* counts) {
    count_pairs_scalar(block, g, counts);
}
}  // namespace dislocorr

#endif
