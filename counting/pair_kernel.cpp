/*
 * Lays positions out for the pair kernels, holds the scalar kernel and picks the kernel of a run.
 * sorted_columns splits a list into x and y arrays in ascending x, and a pair_block pairs two such
 * lists for a kernel to count. The choice is made once per process: a supported kernel named in
 * the environment wins, otherwise the widest one the processor supports.
 */
#include "counting/pair_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace dislocorr {

position_columns sorted_columns(std::span<const pos2d> positions) {
    // Entries of equal x may come in any order: the counts do not depend on it. Reading never
    // gives a NaN, but one must not break the sort: NaNs go last.
    std::vector<pos2d> sorted(positions.begin(), positions.end());
    std::sort(sorted.begin(), sorted.end(), [](const pos2d& a, const pos2d& b) {
        // Comparisons with NaN are false, so a.x < b.x alone would make a NaN equivalent to every
        // number and violate the strict weak ordering std::sort requires. The values 2, NaN, 1
        // become 1, 2, NaN.
        return a.x < b.x || (std::isnan(b.x) && !std::isnan(a.x));
    });
    position_columns columns;
    columns.x.resize(sorted.size());
    columns.y.resize(sorted.size());
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        columns.x[k] = sorted[k].x;
        columns.y[k] = sorted[k].y;
    }
    return columns;
}

std::uint64_t pair_block::pair_count() const {
    const std::uint64_t rows = row_end - row_begin;
    // Wraps for an empty list paired with itself, but such a list has no rows and the next line
    // returns 0.
    const std::uint64_t per_row = second->size() - (skip_equal_indices ? 1 : 0);
    return rows == 0 ? 0 : rows * per_row;
}

void count_pairs_scalar(const pair_block& block, const mesh_geometry& g, std::uint32_t* counts) {
    const std::size_t n = block.second->size();
    const double* second_x = block.second->x.data();
    const double* second_y = block.second->y.data();
    // Local copies: the increments through counts could otherwise alias the cell counts, which
    // would make the compiler reload the axes after every increment.
    const mesh_axis x = g.x;
    const mesh_axis y = g.y;
    const std::size_t n_y = static_cast<std::size_t>(y.N);
    for (std::size_t i = block.row_begin; i < block.row_end; ++i) {
        const double ax = block.first->x[i];
        const double ay = block.first->y[i];
        for (std::size_t j = 0; j < n; ++j) {
            // i is the index in the whole list, not the offset in the block, so it compares
            // directly with j.
            if (block.skip_equal_indices && j == i) continue;
            const int ix = mesh_cell(second_x[j] - ax, x);
            const int iy = mesh_cell(second_y[j] - ay, y);
            ++counts[static_cast<std::size_t>(ix) * n_y + static_cast<std::size_t>(iy)];
        }
    }
}

quotient_form quotient_form_for(double cell_size) {
    int exponent = 0;
    // frexp returns exactly 0.5 only for positive powers of two: 0.25 is 0.5 * 2^-1 and may
    // multiply, 0.1 is 0.8 * 2^-3 and must divide. The reciprocal of a power of two is exact, so
    // both forms round alike.
    const bool power_of_two = std::isnormal(cell_size) && std::frexp(cell_size, &exponent) == 0.5;
    return power_of_two && std::isnormal(1.0 / cell_size) ? quotient_form::multiply
                                                          : quotient_form::divide;
}

std::string_view kernel_name(kernel_isa isa) {
    switch (isa) {
        case kernel_isa::avx2:
            return "avx2";
        case kernel_isa::avx512:
            return "avx512";
        case kernel_isa::scalar:
            break;
    }
    return "scalar";
}

bool kernel_supported(kernel_isa isa) {
#if !defined(__x86_64__)
    return isa == kernel_isa::scalar;
#else
    switch (isa) {
        case kernel_isa::avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case kernel_isa::avx512:
            return __builtin_cpu_supports("avx512f");
        case kernel_isa::scalar:
            break;
    }
    return true;
#endif
}

pair_kernel kernel_for(kernel_isa isa) {
    // Does not check the processor: call it only with a kernel that kernel_supported accepts, or
    // an illegal instruction may stop the program.
    switch (isa) {
        case kernel_isa::avx2:
            return &count_pairs_avx2;
        case kernel_isa::avx512:
            return &count_pairs_avx512;
        case kernel_isa::scalar:
            break;
    }
    return &count_pairs_scalar;
}

pair_cells cells_for(kernel_isa isa) {
    switch (isa) {
        case kernel_isa::avx2:
            return &cells_of_pairs_avx2;
        case kernel_isa::avx512:
            return &cells_of_pairs_avx512;
        case kernel_isa::scalar:
            break;
    }
    // The scalar kernel has no such function, so callers must test for null.
    return nullptr;
}

namespace {

kernel_isa widest_supported_kernel() {
    // Widest first, as the first supported entry wins.
    for (const kernel_isa isa : {kernel_isa::avx512, kernel_isa::avx2}) {
        if (kernel_supported(isa)) return isa;
    }
    return kernel_isa::scalar;
}

kernel_isa kernel_of_this_run() {
#ifdef DISLOCORR_FORCE_SCALAR_KERNEL
    return kernel_isa::scalar;
#else
    // An unset or unknown name, or a kernel this processor lacks, falls through silently to the
    // widest supported one.
    if (const std::optional<kernel_isa> asked = kernel_named(std::getenv(kernel_variable))) {
        if (kernel_supported(*asked)) return *asked;
    }
    return widest_supported_kernel();
#endif
}

}  // namespace

std::optional<kernel_isa> kernel_named(const char* name) {
    // getenv returns null for an unset variable, which must not reach the string comparison.
    if (name == nullptr) return std::nullopt;
    for (const kernel_isa isa : {kernel_isa::scalar, kernel_isa::avx2, kernel_isa::avx512}) {
        if (kernel_name(isa) == name) return isa;
    }
    return std::nullopt;
}

kernel_isa selected_kernel_isa() {
    // Initialised once, even with several threads calling, so later changes to the environment
    // have no effect.
    static const kernel_isa chosen = kernel_of_this_run();
    return chosen;
}

}  // namespace dislocorr
