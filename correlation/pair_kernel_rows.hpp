// The row loop of the SIMD pair kernels, written once over a traits struct of vector operations
// (the vector and mask types, the lane count, and one function per instruction). Each kernel file
// defines DISLOCORR_KERNEL_TARGET as its target attribute, includes this header and instantiates
// count_pairs_simd with traits of its own, declared in its anonymous namespace: the instances are
// then private to that file and compiled for its instruction set alone, while the rest of the
// program stays baseline x86-64.
//
// Each lane takes the same IEEE operations as the scalar normdist and mesh_bin, so every pair gets
// the scalar cell. The second list is taken a chunk of entries at a time, against every row of the
// block in turn: the rows are sorted by x, so neighbouring rows hit the same few histogram rows
// for one chunk, and those stay in the nearest cache. The cells of a row's chunk are computed into
// a small buffer while the previous chunk's cells are counted in the same loop: the scattered
// increments then never wait for the arithmetic of their own pairs, and the processor overlaps
// the two.
#pragma once

#ifndef DISLOCORR_KERNEL_TARGET
#error "define DISLOCORR_KERNEL_TARGET, the target attribute of the kernel, before this header"
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "correlation/binning.hpp"
#include "correlation/mesh_geometry.hpp"
#include "correlation/pair_kernel.hpp"

namespace dislocorr::simd_rows {

template <class V>
struct axis_constants {
    using vec = typename V::vec;
    vec L;
    vec neg_L;  // -L, the shift of normdist above the box
    vec neg_h;  // -(0.5 * L), the wrap threshold of normdist
    vec h;
    vec half_L;
    vec half_cell;  // 0.5 * cell_size
    vec cell_size;
    vec reciprocal;  // 1 / cell_size, used only where it is exact (see pair_kernel.hpp)
    vec cell_total;  // N
    vec last_cell;   // N - 1
};

template <class V>
DISLOCORR_KERNEL_TARGET axis_constants<V> make_axis(double L, double half_L, double cell_size,
                                                    int N) {
    const double h = 0.5 * L;
    return {V::broadcast(L),
            V::broadcast(-L),
            V::broadcast(-h),
            V::broadcast(h),
            V::broadcast(half_L),
            V::broadcast(0.5 * cell_size),
            V::broadcast(cell_size),
            V::broadcast(1.0 / cell_size),
            V::broadcast(static_cast<double>(N)),
            V::broadcast(static_cast<double>(N - 1))};
}

// mesh_bin(normdist(d, L), ...) for a vector of raw differences, as doubles holding whole numbers.
template <class V, quotient_form form>
DISLOCORR_KERNEL_TARGET inline typename V::vec cell_of(typename V::vec d,
                                                       const axis_constants<V>& a) {
    // normdist: -h > d gives d + L, else d < h gives d, else d - L (ordered compares, so a NaN
    // takes the last branch as in the scalar code). Formed as one addition of L, 0 or -L: d - L
    // is d + (-L) in IEEE arithmetic, and d + 0 differs from d only for d = -0, which bins as +0.
    const auto below = V::greater(a.neg_h, d);
    const auto inside = V::less(d, a.h);
    const auto w = V::add(d, V::select(below, a.L, V::zero_where(inside, a.neg_L)));

    // mesh_bin: w >= half_L gives N - 1; else the truncated quotient, with q >= N or NaN folded
    // to cell 0. The scalar code's first case, w < -half_L, needs no compare of its own: there
    // w + half_L <= 0, so t <= half_cell and q <= 1/2, whose truncation is 0 or negative (or
    // NaN, caught as not less than N), and the closing maximum with +0 makes it 0.
    const auto high = V::greater_equal(w, a.half_L);
    const auto t = V::add(V::add(w, a.half_L), a.half_cell);
    const auto q =
        form == quotient_form::multiply ? V::mul(t, a.reciprocal) : V::div(t, a.cell_size);
    const auto top = V::not_less(q, a.cell_total);
    auto cell = V::zero_where(top, V::truncate(q));
    cell = V::select(high, a.last_cell, cell);
    return V::max(cell, V::broadcast(0.0));
}

template <class V>
struct mesh_constants {
    axis_constants<V> x;
    axis_constants<V> y;
    typename V::vec row_length;  // N_y, to form ix * N_y + iy (exact: below 2^31)
};

template <class V>
DISLOCORR_KERNEL_TARGET mesh_constants<V> make_mesh(const mesh_geometry& g) {
    return {make_axis<V>(g.L_x, g.half_L_x, g.cell_size_x, g.N_x),
            make_axis<V>(g.L_y, g.half_L_y, g.cell_size_y, g.N_y),
            V::broadcast(static_cast<double>(g.N_y))};
}

// The flat cells of the pairs (a, second[j]) for the V::width entries from j on.
template <class V, quotient_form form_x, quotient_form form_y>
DISLOCORR_KERNEL_TARGET inline void store_cells(const double* second_x, const double* second_y,
                                                std::size_t j, typename V::vec ax,
                                                typename V::vec ay, const mesh_constants<V>& c,
                                                std::int32_t* cells) {
    const auto cx = cell_of<V, form_x>(V::sub(V::load(second_x + j), ax), c.x);
    const auto cy = cell_of<V, form_y>(V::sub(V::load(second_y + j), ay), c.y);
    V::store_int32(cells, V::add(V::mul(cx, c.row_length), cy));
}

inline std::size_t scalar_cell(double dx, double dy, const mesh_geometry& g) {
    const int ix = mesh_bin(normdist(dx, g.L_x), g.half_L_x, g.cell_size_x, g.N_x);
    const int iy = mesh_bin(normdist(dy, g.L_y), g.half_L_y, g.cell_size_y, g.N_y);
    return static_cast<std::size_t>(ix) * static_cast<std::size_t>(g.N_y) +
           static_cast<std::size_t>(iy);
}

// The second list is taken in chunks of this many entries; the last chunk takes up to width - 1
// more, so that it holds at least one whole vector.
inline constexpr std::size_t chunk_cells = 256;

template <class V, quotient_form form_x, quotient_form form_y>
DISLOCORR_KERNEL_TARGET void count_rows(const pair_block& block, const mesh_geometry& g,
                                        std::uint32_t* counts) {
    constexpr std::size_t width = V::width;
    const std::size_t n = block.second->size();
    if (n < width) {
        count_pairs_scalar(block, g, counts);
        return;
    }
    // A local copy: the increments through counts could otherwise alias the constants, which
    // would make the compiler reload every constant after every increment.
    const mesh_constants<V> c = make_mesh<V>(g);
    const double* second_x = block.second->x.data();
    const double* second_y = block.second->y.data();
    alignas(64) std::int32_t buffers[2][chunk_cells + width - 1];
    std::int32_t* filling = buffers[0];
    std::int32_t* pending = buffers[1];
    std::size_t pending_size = 0;

    // The pairs j == i that skip_equal_indices leaves out are counted with the whole rows and
    // taken back here: the scalar cell of such a pair is the cell of its lane, and the 32-bit
    // counts wrap, so the sums come out exact.
    if (block.skip_equal_indices) {
        for (std::size_t i = block.row_begin; i < block.row_end; ++i) {
            --counts[scalar_cell(second_x[i] - block.first->x[i], second_y[i] - block.first->y[i],
                                 g)];
        }
    }
    for (std::size_t j = 0; j < n;) {
        const std::size_t left = n - j;
        const std::size_t size = left < chunk_cells + width ? left : chunk_cells;
        for (std::size_t i = block.row_begin; i < block.row_end; ++i) {
            const typename V::vec ax = V::broadcast(block.first->x[i]);
            const typename V::vec ay = V::broadcast(block.first->y[i]);
            const std::size_t both = std::min(size, pending_size) / width * width;
            // The cells of this chunk, with the increments of the previous one interleaved.
            std::size_t k = 0;
            for (; k < both; k += width) {
                store_cells<V, form_x, form_y>(second_x, second_y, j + k, ax, ay, c, filling + k);
                for (std::size_t lane = 0; lane < width; ++lane) ++counts[pending[k + lane]];
            }
            // Whatever is left of either of the two.
            for (std::size_t p = k; p < pending_size; ++p) ++counts[pending[p]];
            for (; k + width <= size; k += width) {
                store_cells<V, form_x, form_y>(second_x, second_y, j + k, ax, ay, c, filling + k);
            }
            // The last few entries of the list: one more vector ending at the list's end, which
            // rewrites some cells of this chunk with the same values.
            if (k < size) {
                const std::size_t last = size - width;
                store_cells<V, form_x, form_y>(second_x, second_y, j + last, ax, ay, c,
                                               filling + last);
            }
            std::swap(filling, pending);
            pending_size = size;
        }
        j += size;
    }
    for (std::size_t p = 0; p < pending_size; ++p) ++counts[pending[p]];
}

// The kernel for a block: the quotient forms of the two axes are fixed per instance.
template <class V>
DISLOCORR_KERNEL_TARGET void count_pairs_simd(const pair_block& block, const mesh_geometry& g,
                                              std::uint32_t* counts) {
    constexpr quotient_form divide = quotient_form::divide;
    constexpr quotient_form multiply = quotient_form::multiply;
    const quotient_form form_x = quotient_form_for(g.cell_size_x);
    const quotient_form form_y = quotient_form_for(g.cell_size_y);
    if (form_x == multiply && form_y == multiply) {
        count_rows<V, multiply, multiply>(block, g, counts);
    } else if (form_x == multiply) {
        count_rows<V, multiply, divide>(block, g, counts);
    } else if (form_y == multiply) {
        count_rows<V, divide, multiply>(block, g, counts);
    } else {
        count_rows<V, divide, divide>(block, g, counts);
    }
}

}  // namespace dislocorr::simd_rows
