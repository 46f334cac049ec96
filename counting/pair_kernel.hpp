// The pair-counting kernel: the cells of all pairs (first[i], second[j]) for a block of rows i,
// counted into a flat histogram (cell ix * N_y + iy). A portable scalar kernel and SIMD kernels for
// AVX2 and AVX-512 give the same counts; the widest one the processor offers is chosen once, at
// the first call of selected_kernel().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/types.hpp"
#include "mesh/binning.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/pair_kind.hpp"

namespace dislocorr {

// Positions as two columns, the layout the SIMD kernels load from.
struct position_columns {
    std::vector<double> x;
    std::vector<double> y;
    std::size_t size() const { return x.size(); }
};

// The columns of positions, in ascending order of x. The histogram of all pairs does not depend on
// the order of the entries (a list paired with itself skips the same pairs in any order), and
// sorted entries make neighbouring pairs hit neighbouring histogram rows, which keeps the
// increments in the nearest cache.
position_columns sorted_columns(std::span<const pos2d> positions);

// The pairs of rows [row_begin, row_end) of first against every entry of second; with
// skip_equal_indices the pairs j == i are left out (first and second are then the same list).
struct pair_block {
    const position_columns* first;
    const position_columns* second;
    std::size_t row_begin;
    std::size_t row_end;
    bool skip_equal_indices;

    std::uint64_t pair_count() const;
};

// Adds one to counts[ix * N_y + iy] for the cell of every pair of the block. The caller keeps the
// block small enough (at most 2^32 - 1 pairs) that no 32-bit cell can overflow.
using pair_kernel = void (*)(const pair_block& block, const mesh_geometry& geometry,
                             std::uint32_t* counts);

enum class kernel_isa { scalar, avx2, avx512 };

std::string_view kernel_name(kernel_isa isa);

// Whether this processor and operating system can run the kernel.
bool kernel_supported(kernel_isa isa);

pair_kernel kernel_for(kernel_isa isa);

// The kernel of kernel_name(isa) == name; nothing for a null or unknown name.
std::optional<kernel_isa> kernel_named(const char* name);

// The environment variable in which a developer names the kernel of a whole run (scalar, avx2 or
// avx512), so that a narrower kernel can be measured on a machine that has a wider one. A name
// that is unknown, or of a kernel the processor cannot run, is ignored.
inline constexpr const char* kernel_variable = "DISLOCORR_FORCE_KERNEL";

// The kernel of the run, decided on the first call: the one named by kernel_variable, else the
// widest supported one; builds configured with DISLOCORR_KERNEL=scalar always take the scalar one
// (the plain baseline of the benchmarks).
kernel_isa selected_kernel_isa();

// How the SIMD kernels form t / cell_size. When cell_size is a power of two whose reciprocal is a
// normal number, t * (1 / cell_size) is the same real number as the quotient, rounded once in the
// same way, so the bits agree and the multiplication saves the much slower division.
enum class quotient_form { divide, multiply };
quotient_form quotient_form_for(double cell_size);

// The scalar kernel is the reference; the SIMD ones share one row loop (pair_kernel_rows.hpp).
void count_pairs_scalar(const pair_block& block, const mesh_geometry& geometry,
                        std::uint32_t* counts);
void count_pairs_avx2(const pair_block& block, const mesh_geometry& geometry,
                      std::uint32_t* counts);
void count_pairs_avx512(const pair_block& block, const mesh_geometry& geometry,
                        std::uint32_t* counts);

// The arithmetic of a SIMD kernel apart from its increments, for the floor benchmark
// (bench/pair_kernel_benchmark): the cells of every pair of the block's whole rows, self pairs
// included, computed as the kernel computes them. With cells_out they are written there, rows x
// second size of them, in the order the kernel counts them; without, they are only computed.
using pair_cells = void (*)(const pair_block& block, const mesh_geometry& geometry,
                            std::int32_t* cells_out);

// The arithmetic of the kernel, or null for the scalar kernel.
pair_cells cells_for(kernel_isa isa);

void cells_of_pairs_avx2(const pair_block& block, const mesh_geometry& geometry,
                         std::int32_t* cells_out);
void cells_of_pairs_avx512(const pair_block& block, const mesh_geometry& geometry,
                           std::int32_t* cells_out);

}  // namespace dislocorr
