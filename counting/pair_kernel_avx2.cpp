// The AVX2 pair kernel: four pairs a vector, through the shared row loop of pair_kernel_rows.hpp.
#include "counting/pair_kernel.hpp"
#include "counting/window_counting.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

// Runs the shared row loops four doubles at a time by handing them a traits struct that wraps one
// AVX2 or FMA instruction per function. The entry points below keep no state: each passes its
// block on to a loop template, which calls back into the struct for its arithmetic. The macro must
// be defined before the row headers, since their templates carry it as their target attribute. On
// processors other than x86-64, the counting entry points hand their blocks to the scalar kernels
// instead.
#define DISLOCORR_KERNEL_TARGET __attribute__((target("avx2,fma")))
#include "counting/pair_kernel_rows.hpp"
#include "counting/window_kernel_rows.hpp"

namespace dislocorr {
namespace {

// Masks are whole lanes of ones or zeros, as the compares give them.
struct avx2_operations {
    using vec = __m256d;
    using mask = __m256d;
    static constexpr std::size_t width = 4;

    // 0, 1, 2, ... in lanes 0, 1, 2, ...
    DISLOCORR_KERNEL_TARGET static vec lane_numbers() { return _mm256_set_pd(3.0, 2.0, 1.0, 0.0); }
    DISLOCORR_KERNEL_TARGET static vec broadcast(double v) { return _mm256_set1_pd(v); }
    // Unaligned, because a chunk's last vector ends at the chunk's end and so may start at any
    // entry.
    DISLOCORR_KERNEL_TARGET static vec load(const double* p) { return _mm256_loadu_pd(p); }
    DISLOCORR_KERNEL_TARGET static vec add(vec a, vec b) { return _mm256_add_pd(a, b); }
    DISLOCORR_KERNEL_TARGET static vec sub(vec a, vec b) { return _mm256_sub_pd(a, b); }
    DISLOCORR_KERNEL_TARGET static vec mul(vec a, vec b) { return _mm256_mul_pd(a, b); }
    DISLOCORR_KERNEL_TARGET static vec div(vec a, vec b) { return _mm256_div_pd(a, b); }
    DISLOCORR_KERNEL_TARGET static vec fused_multiply_add(vec a, vec b, vec c) {
        return _mm256_fmadd_pd(a, b, c);
    }
    // Ordered compare: a NaN lane gives false, so a NaN difference falls through to the last
    // branch, as in the scalar code.
    DISLOCORR_KERNEL_TARGET static mask greater(vec a, vec b) {
        return _mm256_cmp_pd(a, b, _CMP_GT_OQ);
    }
    DISLOCORR_KERNEL_TARGET static mask less(vec a, vec b) {
        return _mm256_cmp_pd(a, b, _CMP_LT_OQ);
    }
    DISLOCORR_KERNEL_TARGET static mask greater_equal(vec a, vec b) {
        return _mm256_cmp_pd(a, b, _CMP_GE_OQ);
    }
    // Unordered, unlike the compares above: a NaN lane gives true, so a NaN quotient is folded
    // into cell 0 together with those of N and above.
    DISLOCORR_KERNEL_TARGET static mask not_less(vec a, vec b) {
        return _mm256_cmp_pd(a, b, _CMP_NLT_UQ);
    }
    // The blend takes its second operand where the mask's sign bit is set, hence the swapped
    // order.
    DISLOCORR_KERNEL_TARGET static vec select(mask m, vec if_true, vec if_false) {
        return _mm256_blendv_pd(if_false, if_true, m);
    }
    // The larger of a and b; b where either is NaN or both are zeros (MAXPD's second operand).
    DISLOCORR_KERNEL_TARGET static vec max(vec a, vec b) { return _mm256_max_pd(a, b); }
    // +0.0 where m is set: the bits of the zero the scalar code converts from.
    DISLOCORR_KERNEL_TARGET static vec zero_where(mask m, vec v) { return _mm256_andnot_pd(m, v); }
    DISLOCORR_KERNEL_TARGET static vec truncate(vec v) {
        return _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    }
    // Writes four cells, 16 bytes, with no alignment needed. The lanes must hold values that fit
    // an int32: cx = 2, N_y = 100, cy = 7 arrives as 207.0 and is stored as 207.
    DISLOCORR_KERNEL_TARGET static void store_int32(std::int32_t* p, vec whole) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvttpd_epi32(whole));
    }
};

}  // namespace

void count_pairs_avx2(const pair_block& block, const mesh_geometry& g, std::uint32_t* counts) {
    simd_rows::count_pairs_simd<avx2_operations>(block, g, counts);
}

void count_window_pairs_avx2(const window_block& block, const mesh_geometry& g,
                             const mesh_window& window, std::uint32_t* counts) {
    simd_rows::count_window_pairs_simd<avx2_operations>(block, g, window, counts);
}

// A second list of fewer than four entries yields no cells, and cells_out is then left untouched.
void cells_of_pairs_avx2(const pair_block& block, const mesh_geometry& g, std::int32_t* cells_out) {
    if (cells_out == nullptr) {
        simd_rows::count_pairs_simd<avx2_operations, simd_rows::cell_use::compute_only>(block, g,
                                                                                        nullptr);
    } else {
        simd_rows::count_pairs_simd<avx2_operations, simd_rows::cell_use::write_out>(
            block, g, nullptr, cells_out);
    }
}

}  // namespace dislocorr

#else

namespace dislocorr {
void count_pairs_avx2(const pair_block& block, const mesh_geometry& g, std::uint32_t* counts) {
    count_pairs_scalar(block, g, counts);
}
void count_window_pairs_avx2(const window_block& block, const mesh_geometry& g,
                             const mesh_window& window, std::uint32_t* counts) {
    count_window_pairs_scalar(block, g, window, counts);
}
void cells_of_pairs_avx2(const pair_block&, const mesh_geometry&, std::int32_t*) {}
}  // namespace dislocorr

#endif
