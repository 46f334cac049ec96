// The row loop of the SIMD window kernels, over the traits of pair_kernel_rows.hpp (included
// before this header, with DISLOCORR_KERNEL_TARGET defined): each pair's mesh cell is computed by
// the whole-mesh kernels' cell_of, lane by lane the scalar normdist and mesh_bin, and then placed
// in the kept block or, outside it, in the one cell that counts the rest.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "counting/window_counting.hpp"

namespace dislocorr::simd_rows {

template <class V>
struct window_constants {
    using vec = typename V::vec;
    vec first_x;
    vec first_y;
    vec count_x;
    vec count_y;  // also the row length of the block
    // The cells of the pairs outside the block, one per lane: most pairs fall outside, and
    // increments of one cell would each wait for the one before.
    vec outside;
    vec zero;
};

template <class V>
DISLOCORR_KERNEL_TARGET window_constants<V> make_window(const mesh_window& w) {
    return {V::broadcast(static_cast<double>(w.x.first)),
            V::broadcast(static_cast<double>(w.y.first)),
            V::broadcast(static_cast<double>(w.x.count)),
            V::broadcast(static_cast<double>(w.y.count)),
            V::add(V::broadcast(static_cast<double>(w.cell_count())), V::lane_numbers()),
            V::broadcast(0.0)};
}

// The kept cells of the pairs (a, second[j]) for the V::width entries from j on. The cells are
// whole numbers below 2^31 held in doubles, so every difference, product and sum is exact.
template <class V, quotient_form form_x, quotient_form form_y>
DISLOCORR_KERNEL_TARGET inline void store_kept_cells(const double* second_x, const double* second_y,
                                                     std::size_t j, typename V::vec ax,
                                                     typename V::vec ay, const mesh_constants<V>& c,
                                                     const window_constants<V>& w,
                                                     std::int32_t* cells) {
    const auto rx = V::sub(cell_of<V, form_x>(V::sub(V::load(second_x + j), ax), c.x), w.first_x);
    const auto ry = V::sub(cell_of<V, form_y>(V::sub(V::load(second_y + j), ay), c.y), w.first_y);
    auto cell = V::add(V::mul(rx, w.count_y), ry);
    cell = V::select(V::greater_equal(rx, w.zero), cell, w.outside);
    cell = V::select(V::less(rx, w.count_x), cell, w.outside);
    cell = V::select(V::greater_equal(ry, w.zero), cell, w.outside);
    cell = V::select(V::less(ry, w.count_y), cell, w.outside);
    V::store_int32(cells, cell);
}

// The row loop of count_rows (pair_kernel_rows.hpp) for kept cells: the candidates a chunk at a
// time against every row, each chunk's cells computed into one buffer while the previous chunk's
// are counted from the other, so that the increments do not wait for their own arithmetic.
template <class V, quotient_form form_x, quotient_form form_y>
DISLOCORR_KERNEL_TARGET void count_window_rows(const window_block& block, const mesh_geometry& g,
                                               const mesh_window& window, std::uint32_t* counts) {
    constexpr std::size_t width = V::width;
    const std::size_t n = block.size;
    if (n < width) {
        count_window_pairs_scalar(block, g, window, counts);
        return;
    }
    const mesh_constants<V> c = make_mesh<V>(g);
    const window_constants<V> w = make_window<V>(window);
    alignas(64) std::int32_t buffers[2][chunk_cells + width - 1];
    std::int32_t* filling = buffers[0];
    std::int32_t* pending = buffers[1];
    std::size_t pending_size = 0;
    for (std::size_t j = 0; j < n;) {
        const std::size_t left = n - j;
        const std::size_t size = left < chunk_cells + width ? left : chunk_cells;
        const double* second_x = block.second_x + j;
        const double* second_y = block.second_y + j;
        for (std::size_t i = 0; i < block.rows; ++i) {
            const typename V::vec ax = V::broadcast(block.first_x[i]);
            const typename V::vec ay = V::broadcast(block.first_y[i]);
            const std::size_t both = std::min(size, pending_size) / width * width;
            std::size_t k = 0;
            for (; k < both; k += width) {
                store_kept_cells<V, form_x, form_y>(second_x, second_y, k, ax, ay, c, w,
                                                    filling + k);
                for (std::size_t lane = 0; lane < width; ++lane) ++counts[pending[k + lane]];
            }
            for (std::size_t p = k; p < pending_size; ++p) ++counts[pending[p]];
            for (; k + width <= size; k += width) {
                store_kept_cells<V, form_x, form_y>(second_x, second_y, k, ax, ay, c, w,
                                                    filling + k);
            }
            // The last few entries: one more vector ending at the chunk's end, which rewrites
            // some cells with the same values.
            if (k < size) {
                store_kept_cells<V, form_x, form_y>(second_x, second_y, size - width, ax, ay, c, w,
                                                    filling + (size - width));
            }
            std::swap(filling, pending);
            pending_size = size;
        }
        j += size;
    }
    for (std::size_t p = 0; p < pending_size; ++p) ++counts[pending[p]];
}

template <class V>
DISLOCORR_KERNEL_TARGET void count_window_pairs_simd(const window_block& block,
                                                     const mesh_geometry& g,
                                                     const mesh_window& window,
                                                     std::uint32_t* counts) {
    constexpr quotient_form divide = quotient_form::divide;
    constexpr quotient_form multiply = quotient_form::multiply;
    const quotient_form form_x = quotient_form_for(g.x.cell_size);
    const quotient_form form_y = quotient_form_for(g.y.cell_size);
    if (form_x == multiply && form_y == multiply) {
        count_window_rows<V, multiply, multiply>(block, g, window, counts);
    } else if (form_x == multiply) {
        count_window_rows<V, multiply, divide>(block, g, window, counts);
    } else if (form_y == multiply) {
        count_window_rows<V, divide, multiply>(block, g, window, counts);
    } else {
        count_window_rows<V, divide, divide>(block, g, window, counts);
    }
}

}  // namespace dislocorr::simd_rows
