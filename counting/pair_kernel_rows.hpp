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
// for one chunk, and those stay in the nearest cache. On a mesh whose counts do not fit the cache,
// the pairs are also taken in slabs of x of both lists (see slab_count), so that the increments
// stay in a narrow band of the histogram. The cells of a row's chunk are computed into a small
// buffer while the previous chunk's cells are counted in the same loop: the scattered increments
// then never wait for the arithmetic of their own pairs, and the processor overlaps the two. The
// counts are integers, so no order of the increments changes them.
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

// The row loop's steps are forced inline so that the compiler keeps each instance's vectors in
// registers. Under a sanitizer, whose instrumentation of the one huge function that forcing makes
// takes minutes to compile, they are left to the compiler's choice: the cells are the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DISLOCORR_KERNEL_STEP
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DISLOCORR_KERNEL_STEP
#endif
#endif
#ifndef DISLOCORR_KERNEL_STEP
#define DISLOCORR_KERNEL_STEP [[gnu::always_inline]]
#endif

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
DISLOCORR_KERNEL_STEP DISLOCORR_KERNEL_TARGET inline typename V::vec cell_on_path(
    typename V::vec d, typename V::vec shift, const axis_constants<V>& a) {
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

// The flat cells of the pairs (a, second[j]) for the V::width entries whose coordinates are sx
// and sy.
template <class V, axis_path path_x, axis_path path_y, quotient_form form_x, quotient_form form_y>
DISLOCORR_KERNEL_STEP DISLOCORR_KERNEL_TARGET inline void store_cells(typename V::vec sx,
                                                                      typename V::vec sy,
                                                                      const row_of_chunk<V>& row,
                                                                      const mesh_constants<V>& c,
                                                                      std::int32_t* cells) {
    const auto cx = cell_on_path<V, path_x, form_x>(V::sub(sx, row.ax), row.shift_x, c.x);
    const auto cy = cell_on_path<V, path_y, form_y>(V::sub(sy, row.ay), row.shift_x, c.y);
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

// The double buffer of cells: one chunk being filled while the previous one is counted. A chunk
// shorter than a vector is computed by a vector that starts up to width - 1 entries before it, so
// each buffer has that many cells of room before its first one (a whole cache line, to keep the
// cells aligned).
template <std::size_t width>
struct cell_buffers {
    static constexpr std::size_t lead = 16;
    static_assert(width - 1 <= lead);
    alignas(64) std::int32_t cells[2][lead + chunk_cells + width - 1];
    std::int32_t* filling = cells[0] + lead;
    std::int32_t* pending = cells[1] + lead;
    std::size_t pending_size = 0;
};

// Entries [begin, begin + size) of the second list, at least one; the list holds at least one
// vector's worth.
struct list_chunk {
    std::size_t begin;
    std::size_t size;
};

// Rows against a chunk of the second list: their cells into the filling buffer, row after row,
// with the pending cells of the previous call counted in the same loop. Several rows a call share
// the loads of the chunk and the loop's start and end, which matter where chunks are short; they
// need chunk.size >= width and rows * chunk.size cells of room.
template <class V, axis_path path_x, axis_path path_y, quotient_form form_x, quotient_form form_y,
          cell_use use, std::size_t rows>
DISLOCORR_KERNEL_STEP DISLOCORR_KERNEL_TARGET inline void row_chunk(
    const double* second_x, const double* second_y, const list_chunk& chunk,
    const row_of_chunk<V>* rows_in, const mesh_constants<V>& c, cell_buffers<V::width>& b,
    std::uint32_t* counts) {
    row_of_chunk<V> row[rows];
    for (std::size_t r = 0; r < rows; ++r) row[r] = rows_in[r];
    const std::size_t j = chunk.begin;
    const std::size_t size = chunk.size;
    constexpr std::size_t width = V::width;
    constexpr std::size_t step = rows * width;  // cells filled per vector of the chunk
    std::int32_t* const filling = b.filling;
    const std::int32_t* const pending = b.pending;
    const std::size_t pending_size = use == cell_use::count ? b.pending_size : 0;
    const std::size_t both = std::min(size / width, pending_size / step);
    std::size_t k = 0;
    std::size_t p = 0;
    for (std::size_t v = 0; v < both; ++v, k += width, p += step) {
        const auto sx = V::load(second_x + j + k);
        const auto sy = V::load(second_y + j + k);
        for (std::size_t r = 0; r < rows; ++r) {
            store_cells<V, path_x, path_y, form_x, form_y>(sx, sy, row[r], c,
                                                           filling + r * size + k);
        }
        // Two cells a load: the increments' own loads are the busier half of the memory ports.
        for (std::size_t lane = 0; lane < step; lane += 2) {
            std::uint64_t two;
            std::memcpy(&two, pending + p + lane, sizeof two);
            ++counts[static_cast<std::uint32_t>(two)];
            ++counts[two >> 32];
        }
    }
    // Whatever is left of either of the two.
    for (; p < pending_size; ++p) ++counts[pending[p]];
    for (; k + width <= size; k += width) {
        const auto sx = V::load(second_x + j + k);
        const auto sy = V::load(second_y + j + k);
        for (std::size_t r = 0; r < rows; ++r) {
            store_cells<V, path_x, path_y, form_x, form_y>(sx, sy, row[r], c,
                                                           filling + r * size + k);
        }
    }
    // The last few entries of the chunk: one more vector ending at the chunk's end, which
    // rewrites some cells of this chunk with the same values; or, for a chunk (of one row) so
    // near the list's start that no vector ends there, the list's first vector. Cells of entries
    // outside the chunk land in the room around it and are never counted.
    if (k < size) {
        const std::size_t start = std::max(j + size, width) - width;
        const auto sx = V::load(second_x + start);
        const auto sy = V::load(second_y + start);
        for (std::size_t r = 0; r < rows; ++r) {
            store_cells<V, path_x, path_y, form_x, form_y>(sx, sy, row[r], c,
                                                           filling + r * size -
                                                               static_cast<std::ptrdiff_t>(j) +
                                                               static_cast<std::ptrdiff_t>(start));
        }
    }
    std::swap(b.filling, b.pending);
    b.pending_size = rows * size;
}

// On a mesh whose counts outgrow the cache, the pairs of a block are taken in slabs of x, so that
// the increments stay in a band of the histogram that the cache keeps: both lists (each sorted by
// x) are cut at the same multiples of L_x / slabs from a common origin, and the rows of slab s are
// paired with the entries of slab (s + d) mod slabs, for one d after the other. For positions
// within one box length, the differences of x of every such slab pair lie within one slab width
// of d * L_x / slabs, modulo L_x, so that while one d is counted its cells lie within about
// 2 / slabs of the histogram's rows of x, and the next d shares half of them. Any positions are
// counted exactly (each pair once, in whichever slab pair it falls): only the speed depends on
// where they lie.
inline constexpr std::size_t band_bytes = std::size_t{256} << 10;
inline constexpr std::size_t most_slabs = 512;

// The number of slabs of a block's pairs: one (the plain order, each chunk of the second list
// against every row) where the counts fit into the band, or where there are too few pairs for
// the band's cache lines to be used again (below one pair a cell); else enough that the band
// fits, at least two rows of x of the mesh a slab.
inline std::size_t slab_count(const mesh_geometry& g, std::uint64_t pairs) {
    const std::uint64_t cells =
        static_cast<std::uint64_t>(g.x.N) * static_cast<std::uint64_t>(g.y.N);
    const std::uint64_t bytes = cells * sizeof(std::uint32_t);
    if (bytes <= band_bytes || pairs < cells) return 1;
    const std::uint64_t wanted = (2 * bytes + band_bytes - 1) / band_bytes;
    const std::uint64_t slabs = std::min<std::uint64_t>(
        {wanted, static_cast<std::uint64_t>(g.x.N) / 2, std::uint64_t{most_slabs}});
    return slabs < 4 ? 1 : static_cast<std::size_t>(slabs);
}

// The cuts between slabs: at origin + s * width for s in [1, count).
struct slab_cuts {
    double origin;
    double width;
    std::size_t count;
};

// Where a list's slabs start: starts[s] for s in [0, cuts.count], starts[0] = begin and
// starts[cuts.count] = end; an entry goes to the first slab whose upper cut lies above it, and the
// last slab takes everything from its lower cut on (also positions beyond the box and NaNs). The
// starts never decrease, whatever the order of the entries, so the slabs always part
// [begin, end).
// Alike in type by their meaning: the first and the last entry.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
inline void slab_starts(const double* x, std::size_t begin, std::size_t end, const slab_cuts& cuts,
                        std::size_t* starts) {
    starts[0] = begin;
    std::size_t k = begin;
    for (std::size_t s = 1; s < cuts.count; ++s) {
        const double cut = cuts.origin + static_cast<double>(s) * cuts.width;
        while (k < end && x[k] < cut) ++k;
        starts[s] = k;
    }
    starts[cuts.count] = end;
}

// The slabs of a block: rows of slab s are [rows[s], rows[s + 1]), entries of the second list
// [entries[s], entries[s + 1]), whose x lie in entry_x[s]. A slab's entries are taken in chunks
// of chunk_cells, the last one up to width - 1 longer (so that it holds a whole vector, unless
// the slab is shorter).
struct slab_plan {
    std::size_t slabs;
    std::size_t rows[most_slabs + 1];
    std::size_t entries[most_slabs + 1];
    value_range entry_x[most_slabs];
};

inline std::size_t chunk_size(std::size_t left, std::size_t width) {
    return left < chunk_cells + width ? left : chunk_cells;
}

inline void plan_slabs(const pair_block& block, const mesh_geometry& g, slab_plan& plan) {
    const std::size_t n = block.second->size();
    const std::uint64_t pairs = static_cast<std::uint64_t>(block.row_end - block.row_begin) * n;
    slab_cuts cuts{0.0, 0.0, block.row_begin < block.row_end && n > 0 ? slab_count(g, pairs) : 1};
    if (cuts.count > 1) {
        // The lowest x of either list, where they are sorted.
        cuts.origin = std::min(block.first->x[block.row_begin], block.second->x[0]);
        cuts.width = g.x.L / static_cast<double>(cuts.count);
        if (!std::isfinite(cuts.origin) || !std::isnormal(cuts.width)) cuts.count = 1;
    }
    plan.slabs = cuts.count;
    slab_starts(block.first->x.data(), block.row_begin, block.row_end, cuts, plan.rows);
    slab_starts(block.second->x.data(), 0, n, cuts, plan.entries);
    // Each slab is paired with every other: its range is found once.
    for (std::size_t t = 0; t < plan.slabs; ++t) {
        plan.entry_x[t] = range_of(block.second->x.data(), plan.entries[t], plan.entries[t + 1]);
    }
}

// The paths of a row's chunk: along x shifted (for this row) or wrapped (for the block), along y
// wrapped (for the block), else general.
struct chunk_paths {
    bool shifted_x;
    bool wrapped_x;
    bool wrapped_y;
};

// row_chunk on the shortest paths the rows may take.
template <class V, quotient_form form_x, quotient_form form_y, cell_use use, std::size_t rows>
DISLOCORR_KERNEL_STEP DISLOCORR_KERNEL_TARGET inline void rows_on_paths(
    const double* second_x, const double* second_y, const list_chunk& chunk,
    const chunk_paths& paths, const row_of_chunk<V>* row, const mesh_constants<V>& c,
    cell_buffers<V::width>& b, std::uint32_t* counts) {
    constexpr axis_path general = axis_path::general;
    constexpr axis_path wrapped = axis_path::wrapped;
    constexpr axis_path shifted = axis_path::shifted;
    if (paths.shifted_x && paths.wrapped_y) {
        row_chunk<V, shifted, wrapped, form_x, form_y, use, rows>(second_x, second_y, chunk, row, c,
                                                                  b, counts);
    } else if (paths.shifted_x) {
        row_chunk<V, shifted, general, form_x, form_y, use, rows>(second_x, second_y, chunk, row, c,
                                                                  b, counts);
    } else if (paths.wrapped_x && paths.wrapped_y) {
        row_chunk<V, wrapped, wrapped, form_x, form_y, use, rows>(second_x, second_y, chunk, row, c,
                                                                  b, counts);
    } else if (paths.wrapped_x) {
        row_chunk<V, wrapped, general, form_x, form_y, use, rows>(second_x, second_y, chunk, row, c,
                                                                  b, counts);
    } else if (paths.wrapped_y) {
        row_chunk<V, general, wrapped, form_x, form_y, use, rows>(second_x, second_y, chunk, row, c,
                                                                  b, counts);
    } else {
        row_chunk<V, general, general, form_x, form_y, use, rows>(second_x, second_y, chunk, row, c,
                                                                  b, counts);
    }
}

// Rows taken together in one call where a chunk is short (see row_chunk).
inline constexpr std::size_t grouped_rows = 4;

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
    slab_plan plan;
    plan_slabs(block, g, plan);
    const std::size_t slabs = plan.slabs;
    for (std::size_t d = 0; d < slabs; ++d) {
        for (std::size_t s = 0; s < slabs; ++s) {
            const std::size_t t = s + d < slabs ? s + d : s + d - slabs;
            const std::size_t row_begin = plan.rows[s];
            const std::size_t row_end = plan.rows[s + 1];
            const std::size_t entries_end = plan.entries[t + 1];
            if (row_begin == row_end) continue;
            for (std::size_t j = plan.entries[t]; j < entries_end;) {
                const list_chunk chunk{j, chunk_size(entries_end - j, width)};
                const bool whole_slab = chunk.size == entries_end - plan.entries[t];
                const value_range chunk_x =
                    whole_slab ? plan.entry_x[t] : range_of(second_x, j, j + chunk.size);
                // Rows are grouped where the chunk is short enough for the cells of all of
                // them to fit one buffer, and where they all take the same paths.
                const bool groups =
                    chunk.size >= width && grouped_rows * chunk.size <= chunk_cells + width - 1;
                for (std::size_t i = row_begin; i < row_end;) {
                    row_of_chunk<V> group[grouped_rows];
                    chunk_paths paths{false, wrapped_x, wrapped_y};
                    std::size_t taken = 0;
                    const std::size_t wanted =
                        groups && row_end - i >= grouped_rows ? grouped_rows : 1;
                    for (; taken < wanted; ++taken) {
                        const double ax = first_x[i + taken];
                        double shift = 0.0;
                        const bool shifted_x =
                            wrapped_x && shifted_row_path<form_x>(
                                             chunk_x.low - ax, chunk_x.high - ax, scalar_x, shift);
                        if (taken == 0) {
                            paths.shifted_x = shifted_x;
                        } else if (shifted_x != paths.shifted_x) {
                            break;
                        }
                        group[taken] = {V::broadcast(ax), V::broadcast(first_y[i + taken]),
                                        V::broadcast(shift)};
                    }
                    if (taken == grouped_rows) {
                        rows_on_paths<V, form_x, form_y, use, grouped_rows>(
                            second_x, second_y, chunk, paths, group, c, b, counts);
                    } else {
                        taken = 1;
                        rows_on_paths<V, form_x, form_y, use, 1>(second_x, second_y, chunk, paths,
                                                                 group, c, b, counts);
                    }
                    i += taken;
                    if constexpr (use == cell_use::write_out) {
                        cells_out = std::copy(b.pending, b.pending + b.pending_size, cells_out);
                    } else if constexpr (use == cell_use::compute_only) {
                        // The cells must be stored, as the kernel stores them, though nothing
                        // reads them.
                        asm volatile("" : : "r"(b.pending) : "memory");
                    }
                }
                j += chunk.size;
            }
        }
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
