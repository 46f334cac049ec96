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
//
// Most of the arithmetic is the branches of normdist and mesh_bin, taken as compares and selects
// in every lane. Where the positions allow it, branches that cannot be taken are left out (see
// axis_path): ranges of the differences are found once per block and once per row and chunk, and
// every operation is nondecreasing in the difference, so the ends of a range decide the branches
// of everything inside it.
#pragma once

#ifndef DISLOCORR_KERNEL_TARGET
#error "define DISLOCORR_KERNEL_TARGET, the target attribute of the kernel, before this header"
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "counting/pair_kernel.hpp"
#include "mesh/binning.hpp"
#include "mesh/mesh_geometry.hpp"

namespace dislocorr::simd_rows {

// How the lanes of one axis turn differences into cells; each path gives the scalar cell for the
// differences it is used for.
enum class axis_path {
    // Any difference: every branch of normdist and mesh_bin.
    general,
    // Every difference of the block lies within 1.5 box lengths (no unwrapped coordinates): the
    // wrap lands in [-L/2, L/2), so mesh_bin's clamps below and above the box are never taken.
    wrapped,
    // Also every difference of the row's chunk takes one branch of normdist, a shift by L, 0 or
    // -L, and stays below the top half cell: the cell is the truncated quotient alone.
    shifted,
};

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
    vec one;
};

template <class V>
DISLOCORR_KERNEL_TARGET axis_constants<V> make_axis(const mesh_axis& axis) {
    const double L = axis.L;
    const double h = 0.5 * L;
    const double cell_size = axis.cell_size;
    return {V::broadcast(L),
            V::broadcast(-L),
            V::broadcast(-h),
            V::broadcast(h),
            V::broadcast(axis.half_L),
            V::broadcast(0.5 * cell_size),
            V::broadcast(cell_size),
            V::broadcast(1.0 / cell_size),
            V::broadcast(static_cast<double>(axis.N)),
            V::broadcast(static_cast<double>(axis.N - 1)),
            V::broadcast(1.0)};
}

// mesh_bin(normdist(d, L), ...) for a vector of raw differences, as doubles holding whole numbers.
// shift is the row's shift of the shifted path (unused by the others).
template <class V, axis_path path, quotient_form form>
DISLOCORR_KERNEL_TARGET inline typename V::vec cell_on_path(typename V::vec d,
                                                            typename V::vec shift,
                                                            const axis_constants<V>& a) {
    // normdist: -h > d gives d + L, else d < h gives d, else d - L (ordered compares, so a NaN
    // takes the last branch as in the scalar code). Formed as one addition of L, 0 or -L: d - L
    // is d + (-L) in IEEE arithmetic, and d + 0 differs from d only for d = -0, which bins as +0.
    //
    // Some of the additions are done as fused multiply-adds a * 1 + b: the product is exact, so
    // the one rounding is that of a + b, to the bit, and the addition runs on the multiplier's
    // ports, which the other operations leave idle more often than the adder's.
    typename V::vec w;
    if constexpr (path == axis_path::shifted) {
        w = V::fused_multiply_add(d, a.one, shift);
    } else {
        const auto below = V::greater(a.neg_h, d);
        const auto inside = V::less(d, a.h);
        w = V::add(d, V::select(below, a.L, V::zero_where(inside, a.neg_L)));
    }
    const auto t = V::add(V::fused_multiply_add(w, a.one, a.half_L), a.half_cell);
    const auto q =
        form == quotient_form::multiply ? V::mul(t, a.reciprocal) : V::div(t, a.cell_size);
    if constexpr (path == axis_path::shifted) {
        // The row's range puts every quotient below N (see shifted_row_path).
        return V::truncate(q);
    } else if constexpr (path == axis_path::wrapped) {
        // w in [-L/2, L/2) makes t positive and q at least about 1/2, so only the top half cell
        // (q >= N) needs its fold into cell 0.
        return V::zero_where(V::not_less(q, a.cell_total), V::truncate(q));
    } else {
        // mesh_bin: w >= half_L gives N - 1; else the truncated quotient, with q >= N or NaN
        // folded to cell 0. The scalar code's first case, w < -half_L, needs no compare of its
        // own: there w + half_L <= 0, so t <= half_cell and q <= 1/2, whose truncation is 0 or
        // negative (or NaN, caught as not less than N), and the closing maximum with +0 makes it
        // 0.
        const auto high = V::greater_equal(w, a.half_L);
        const auto top = V::not_less(q, a.cell_total);
        auto cell = V::zero_where(top, V::truncate(q));
        cell = V::select(high, a.last_cell, cell);
        return V::max(cell, V::broadcast(0.0));
    }
}

// The cells of any differences (the general path).
template <class V, quotient_form form>
DISLOCORR_KERNEL_TARGET inline typename V::vec cell_of(typename V::vec d,
                                                       const axis_constants<V>& a) {
    return cell_on_path<V, axis_path::general, form>(d, d, a);
}

template <class V>
struct mesh_constants {
    axis_constants<V> x;
    axis_constants<V> y;
    typename V::vec row_length;  // N_y, to form ix * N_y + iy (exact: below 2^31)
};

template <class V>
DISLOCORR_KERNEL_TARGET mesh_constants<V> make_mesh(const mesh_geometry& g) {
    return {make_axis<V>(g.x), make_axis<V>(g.y), V::broadcast(static_cast<double>(g.y.N))};
}

// How a row of the block takes one chunk: the axis paths and the row's own vectors.
template <class V>
struct row_of_chunk {
    typename V::vec ax;
    typename V::vec ay;
    typename V::vec shift_x;  // the shift of normdist along x, for the shifted path
};

// The flat cells of the pairs (a, second[j]) for the V::width entries from j on.
template <class V, axis_path path_x, axis_path path_y, quotient_form form_x, quotient_form form_y>
DISLOCORR_KERNEL_TARGET inline void store_cells(const double* second_x, const double* second_y,
                                                std::size_t j, const row_of_chunk<V>& row,
                                                const mesh_constants<V>& c, std::int32_t* cells) {
    const auto cx =
        cell_on_path<V, path_x, form_x>(V::sub(V::load(second_x + j), row.ax), row.shift_x, c.x);
    const auto cy =
        cell_on_path<V, path_y, form_y>(V::sub(V::load(second_y + j), row.ay), row.shift_x, c.y);
    // cx * N_y + cy is a whole number below 2^31, exact however it is formed.
    V::store_int32(cells, V::fused_multiply_add(cx, c.row_length, cy));
}

inline std::size_t scalar_cell(double dx, double dy, const mesh_geometry& g) {
    const int ix = mesh_cell(dx, g.x);
    const int iy = mesh_cell(dy, g.y);
    return static_cast<std::size_t>(ix) * static_cast<std::size_t>(g.y.N) +
           static_cast<std::size_t>(iy);
}

// The smallest and largest of values[begin, end), not valid when there are none or one is a NaN.
struct value_range {
    double low;
    double high;
    bool valid;
};

inline value_range range_of(const double* values, std::size_t begin, std::size_t end) {
    if (begin == end) return {0.0, 0.0, false};
    value_range range{values[begin], values[begin], true};
    for (std::size_t k = begin; k < end; ++k) {
        const double v = values[k];
        if (v != v) return {0.0, 0.0, false};
        range.low = std::min(range.low, v);
        range.high = std::max(range.high, v);
    }
    return range;
}

// Whether every difference second - first, each a value of its range, lies strictly within
// 1.5 L of zero. Such a difference d wraps exactly into [-L/2, L/2): beyond L/2 it is shifted by
// L, and L/2 < |d| < 1.5 L makes d -+ L exact (Sterbenz). fl(high - low) bounds every
// difference, since the subtraction and its rounding are nondecreasing.
// The mesh's half_L must be normdist's 0.5 * L, as make_mesh_geometry makes it.
inline bool within_one_wrap(const value_range& first, const value_range& second,
                            const mesh_axis& axis) {
    const double L = axis.L;
    const double h = 0.5 * L;
    if (!first.valid || !second.valid || !std::isnormal(h) || !std::isfinite(L + h) ||
        axis.half_L != h) {
        return false;
    }
    // The largest double below 1.5 L: L + h rounded, one step down unless it rounded down (b - L
    // is exact for b between L and 2L).
    double bound = L + h;
    if (bound - L >= h) bound = std::nextafter(bound, 0.0);
    return second.high - first.low <= bound && first.high - second.low <= bound;
}

// The scalar twin of one axis of the shifted path, for the ends of a range.
struct axis_scalars {
    double L;
    double h;
    double half_L;
    double half_cell;
    double cell_size;
    double reciprocal;
    double cell_total;
};

inline axis_scalars scalars_of(const mesh_axis& axis) {
    const double L = axis.L;
    const double cell_size = axis.cell_size;
    return {L,
            0.5 * L,
            axis.half_L,
            0.5 * cell_size,
            cell_size,
            1.0 / cell_size,
            static_cast<double>(axis.N)};
}

// The shift by which every difference of [low, high] leaves normdist, where all of them take
// one branch and stay below the top half cell; nothing otherwise. Valid where the block is on
// the wrapped path, whose wrap lands in [-L/2, L/2): there t and q grow with w, and w with d, so
// the highest difference has the highest quotient.
template <quotient_form form>
bool shifted_row_path(double low, double high, const axis_scalars& a, double& shift) {
    if (-a.h > high) {
        shift = a.L;
    } else if (!(-a.h > low) && high < a.h) {
        shift = 0.0;
    } else if (!(low < a.h)) {
        shift = -a.L;
    } else {
        return false;
    }
    const double t = ((high + shift) + a.half_L) + a.half_cell;
    const double q = form == quotient_form::multiply ? t * a.reciprocal : t / a.cell_size;
    return q < a.cell_total;
}

// The second list is taken in chunks of this many entries; the last chunk takes up to width - 1
// more, so that it holds at least one whole vector.
inline constexpr std::size_t chunk_cells = 256;

// What happens to the cells of a row's chunk: counted (the kernel), or, for the floor benchmark,
// only computed, or written out in the order the kernel counts them.
enum class cell_use { count, compute_only, write_out };

// The double buffer of cells: one chunk being filled while the previous one is counted.
template <std::size_t width>
struct cell_buffers {
    alignas(64) std::int32_t cells[2][chunk_cells + width - 1];
    std::int32_t* filling = cells[0];
    std::int32_t* pending = cells[1];
    std::size_t pending_size = 0;
};

// One row against entries [j, j + size) of the second list: their cells into the filling buffer,
// with the pending cells of the previous row's chunk counted in the same loop.
template <class V, axis_path path_x, axis_path path_y, quotient_form form_x, quotient_form form_y,
          cell_use use>
// Alike in type by their meaning: the start and the length of the chunk.
DISLOCORR_KERNEL_TARGET void row_chunk(const double* second_x, const double* second_y,
                                       // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
                                       std::size_t j, std::size_t size, const row_of_chunk<V>& row,
                                       const mesh_constants<V>& c, cell_buffers<V::width>& b,
                                       std::uint32_t* counts) {
    constexpr std::size_t width = V::width;
    std::int32_t* const filling = b.filling;
    const std::int32_t* const pending = b.pending;
    const std::size_t both =
        use == cell_use::count ? std::min(size, b.pending_size) / width * width : 0;
    std::size_t k = 0;
    for (; k < both; k += width) {
        store_cells<V, path_x, path_y, form_x, form_y>(second_x, second_y, j + k, row, c,
                                                       filling + k);
        // Two cells a load: the increments' own loads are the busier half of the memory ports.
        for (std::size_t lane = 0; lane < width; lane += 2) {
            std::uint64_t two;
            std::memcpy(&two, pending + k + lane, sizeof two);
            ++counts[static_cast<std::uint32_t>(two)];
            ++counts[two >> 32];
        }
    }
    // Whatever is left of either of the two.
    if constexpr (use == cell_use::count) {
        for (std::size_t p = k; p < b.pending_size; ++p) ++counts[pending[p]];
    }
    for (; k + width <= size; k += width) {
        store_cells<V, path_x, path_y, form_x, form_y>(second_x, second_y, j + k, row, c,
                                                       filling + k);
    }
    // The last few entries of the list: one more vector ending at the list's end, which
    // rewrites some cells of this chunk with the same values.
    if (k < size) {
        const std::size_t last = size - width;
        store_cells<V, path_x, path_y, form_x, form_y>(second_x, second_y, j + last, row, c,
                                                       filling + last);
    }
    std::swap(b.filling, b.pending);
    b.pending_size = size;
}

// The row loop with the quotient forms of the two axes fixed; cells_out receives the cells for
// cell_use::write_out.
template <class V, quotient_form form_x, quotient_form form_y, cell_use use>
DISLOCORR_KERNEL_TARGET void count_rows(const pair_block& block, const mesh_geometry& g,
                                        std::uint32_t* counts, std::int32_t* cells_out) {
    constexpr std::size_t width = V::width;
    const std::size_t n = block.second->size();
    // A local copy: the increments through counts could otherwise alias the constants, which
    // would make the compiler reload every constant after every increment.
    const mesh_constants<V> c = make_mesh<V>(g);
    const axis_scalars scalar_x = scalars_of(g.x);
    const double* second_x = block.second->x.data();
    const double* second_y = block.second->y.data();
    const double* first_x = block.first->x.data();
    const double* first_y = block.first->y.data();
    cell_buffers<width> b;

    // The pairs j == i that skip_equal_indices leaves out are counted with the whole rows and
    // taken back here: the scalar cell of such a pair is the cell of its lane, and the 32-bit
    // counts wrap, so the sums come out exact.
    if constexpr (use == cell_use::count) {
        if (block.skip_equal_indices) {
            for (std::size_t i = block.row_begin; i < block.row_end; ++i) {
                --counts[scalar_cell(second_x[i] - first_x[i], second_y[i] - first_y[i], g)];
            }
        }
    }
    const bool wrapped_x = within_one_wrap(range_of(first_x, block.row_begin, block.row_end),
                                           range_of(second_x, 0, n), g.x);
    const bool wrapped_y = within_one_wrap(range_of(first_y, block.row_begin, block.row_end),
                                           range_of(second_y, 0, n), g.y);
    constexpr axis_path general = axis_path::general;
    constexpr axis_path wrapped = axis_path::wrapped;
    constexpr axis_path shifted = axis_path::shifted;
    for (std::size_t j = 0; j < n;) {
        const std::size_t left = n - j;
        const std::size_t size = left < chunk_cells + width ? left : chunk_cells;
        const value_range chunk_x = range_of(second_x, j, j + size);
        for (std::size_t i = block.row_begin; i < block.row_end; ++i) {
            row_of_chunk<V> row{V::broadcast(first_x[i]), V::broadcast(first_y[i]),
                                V::broadcast(0.0)};
            double shift = 0.0;
            const bool shifted_x =
                wrapped_x && shifted_row_path<form_x>(chunk_x.low - first_x[i],
                                                      chunk_x.high - first_x[i], scalar_x, shift);
            if (shifted_x) row.shift_x = V::broadcast(shift);
            if (shifted_x && wrapped_y) {
                row_chunk<V, shifted, wrapped, form_x, form_y, use>(second_x, second_y, j, size,
                                                                    row, c, b, counts);
            } else if (shifted_x) {
                row_chunk<V, shifted, general, form_x, form_y, use>(second_x, second_y, j, size,
                                                                    row, c, b, counts);
            } else if (wrapped_x && wrapped_y) {
                row_chunk<V, wrapped, wrapped, form_x, form_y, use>(second_x, second_y, j, size,
                                                                    row, c, b, counts);
            } else if (wrapped_x) {
                row_chunk<V, wrapped, general, form_x, form_y, use>(second_x, second_y, j, size,
                                                                    row, c, b, counts);
            } else if (wrapped_y) {
                row_chunk<V, general, wrapped, form_x, form_y, use>(second_x, second_y, j, size,
                                                                    row, c, b, counts);
            } else {
                row_chunk<V, general, general, form_x, form_y, use>(second_x, second_y, j, size,
                                                                    row, c, b, counts);
            }
            if constexpr (use == cell_use::write_out) {
                cells_out = std::copy(b.pending, b.pending + size, cells_out);
            } else if constexpr (use == cell_use::compute_only) {
                // The cells must be stored, as the kernel stores them, though nothing reads them.
                asm volatile("" : : "r"(b.pending) : "memory");
            }
        }
        j += size;
    }
    if constexpr (use == cell_use::count) {
        for (std::size_t p = 0; p < b.pending_size; ++p) ++counts[b.pending[p]];
    }
}

// The kernel for a block (use count), or its arithmetic alone; the quotient forms of the two
// axes are fixed per instance. Lists shorter than a vector go to the scalar kernel.
template <class V, cell_use use = cell_use::count>
DISLOCORR_KERNEL_TARGET void count_pairs_simd(const pair_block& block, const mesh_geometry& g,
                                              std::uint32_t* counts,
                                              std::int32_t* cells_out = nullptr) {
    if (block.second->size() < V::width) {
        if constexpr (use == cell_use::count) count_pairs_scalar(block, g, counts);
        return;
    }
    constexpr quotient_form divide = quotient_form::divide;
    constexpr quotient_form multiply = quotient_form::multiply;
    const quotient_form form_x = quotient_form_for(g.x.cell_size);
    const quotient_form form_y = quotient_form_for(g.y.cell_size);
    if (form_x == multiply && form_y == multiply) {
        count_rows<V, multiply, multiply, use>(block, g, counts, cells_out);
    } else if (form_x == multiply) {
        count_rows<V, multiply, divide, use>(block, g, counts, cells_out);
    } else if (form_y == multiply) {
        count_rows<V, divide, multiply, use>(block, g, counts, cells_out);
    } else {
        count_rows<V, divide, divide, use>(block, g, counts, cells_out);
    }
}

}  // namespace dislocorr::simd_rows
