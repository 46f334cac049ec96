// The AVX-512 pair kernel: eight pairs a vector, through the shared row loop of
// pair_kernel_rows.hpp.
#include "counting/pair_kernel.hpp"
#include "counting/window_counting.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#define DISLOCORR_KERNEL_TARGET __attribute__((target("avx512f")))
#include "counting/pair_kernel_rows.hpp"
#include "counting/window_kernel_rows.hpp"

namespace dislocorr {
namespace {

// The zero-masking forms with all lanes kept avoid GCC 12's false uninitialised warnings on the
// plain forms of the maximum, the rounding and the conversion.
struct avx512_operations {
    using vec = __m512d;
    using mask = __mmask8;
    static constexpr std::size_t width = 8;

    // 0, 1, 2, ... in lanes 0, 1, 2, ...
    DISLOCORR_KERNEL_TARGET static vec lane_numbers() {
        return _mm512_set_pd(7.0, 6.0, 5.0, 4.0, 3.0, 2.0, 1.0, 0.0);
    }
    DISLOCORR_KERNEL_TARGET static vec broadcast(double v) { return _mm512_set1_pd(v); }
    DISLOCORR_KERNEL_TARGET static vec load(const double* p) { return _mm512_loadu_pd(p); }
    DISLOCORR_KERNEL_TARGET static vec add(vec a, vec b) { return _mm512_add_pd(a, b); }
    DISLOCORR_KERNEL_TARGET static vec sub(vec a, vec b) { return _mm512_sub_pd(a, b); }
    DISLOCORR_KERNEL_TARGET static vec mul(vec a, vec b) { return _mm512_mul_pd(a, b); }
    DISLOCORR_KERNEL_TARGET static vec div(vec a, vec b) { return _mm512_div_pd(a, b); }
    DISLOCORR_KERNEL_TARGET static vec fused_multiply_add(vec a, vec b, vec c) {
        return _mm512_fmadd_pd(a, b, c);
    }
    DISLOCORR_KERNEL_TARGET static mask greater(vec a, vec b) {
        return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ);
    }
    DISLOCORR_KERNEL_TARGET static mask less(vec a, vec b) {
        return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ);
    }
    DISLOCORR_KERNEL_TARGET static mask greater_equal(vec a, vec b) {
        return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ);
    }
    DISLOCORR_KERNEL_TARGET static mask not_less(vec a, vec b) {
        return _mm512_cmp_pd_mask(a, b, _CMP_NLT_UQ);
    }
    DISLOCORR_KERNEL_TARGET static vec select(mask m, vec if_true, vec if_false) {
        return _mm512_mask_blend_pd(m, if_false, if_true);
    }
    // The larger of a and b; b where either is NaN or both are zeros (VMAXPD's second operand).
    DISLOCORR_KERNEL_TARGET static vec max(vec a, vec b) { return _mm512_maskz_max_pd(0xff, a, b); }
    // +0.0 where m is set: the bits of the zero the scalar code converts from.
    DISLOCORR_KERNEL_TARGET static vec zero_where(mask m, vec v) {
        return _mm512_maskz_mov_pd(static_cast<mask>(~m), v);
    }
    DISLOCORR_KERNEL_TARGET static vec truncate(vec v) {
        return _mm512_maskz_roundscale_pd(0xff, v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    }
    DISLOCORR_KERNEL_TARGET static void store_int32(std::int32_t* p, vec whole) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_maskz_cvttpd_epi32(0xff, whole));
    }
};

}  // namespace

void count_pairs_avx512(const pair_block& block, const mesh_geometry& g, std::uint32_t* counts) {
    simd_rows::count_pairs_simd<avx512_operations>(block, g, counts);
}

void count_window_pairs_avx512(const window_block& block, const mesh_geometry& g,
                               const mesh_window& window, std::uint32_t* counts) {
    simd_rows::count_window_pairs_simd<avx512_operations>(block, g, window, counts);
}

void cells_of_pairs_avx512(const pair_block& block, const mesh_geometry& g,
                           std::int32_t* cells_out) {
    if (cells_out == nullptr) {
        simd_rows::count_pairs_simd<avx512_operations, simd_rows::cell_use::compute_only>(block, g,
                                                                                          nullptr);
    } else {
        simd_rows::count_pairs_simd<avx512_operations, simd_rows::cell_use::write_out>(
            block, g, nullptr, cells_out);
    }
}

}  // namespace dislocorr

#else

namespace dislocorr {
void count_pairs_avx512(const pair_block& block, const mesh_geometry& g, std::uint32_t* counts) {
    count_pairs_scalar(block, g, counts);
}
void count_window_pairs_avx512(const window_block& block, const mesh_geometry& g,
                               const mesh_window& window, std::uint32_t* counts) {
    count_window_pairs_scalar(block, g, window, counts);
}
void cells_of_pairs_avx512(const pair_block&, const mesh_geometry&, std::int32_t*) {}
}  // namespace dislocorr

#endif
