// Nanoseconds per pair of the pair kernels on one thread: a list of n uniform random positions
// paired with itself (n * (n - 1) pairs, as for plus-plus), on a square mesh, per kernel the
// processor supports. "unsorted" runs the same kernel on positions in file order, to show what
// the x-sorted layout saves.
//
// Beside each SIMD kernel, its floors on the same data: "arithmetic" computes every pair's cell
// as the kernel does, in its order (on fine meshes slab pair after slab pair), but increments
// nothing; "increments" increments the cells the kernel computes, read in the kernel's order from
// memory (a stream of four bytes a pair), without computing them. A kernel that hid either half
// completely behind the other would run at the slower of the two. Meshes up to 1,024 x 1,024 run
// at every length; 2,048 x 2,048 (16 MiB of counts) at n = 4096 only.
//
//   pair_kernel_benchmark [--kernel=scalar|avx2|avx512] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "counting/pair_kernel.hpp"
#include "mesh/mesh_geometry.hpp"

namespace {

using namespace dislocorr;

std::vector<pos2d> uniform_positions(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::vector<pos2d> positions(n);
    for (pos2d& p : positions) {
        p.x = static_cast<double>(engine() >> 11) * 0x1.0p-53;
        p.y = static_cast<double>(engine() >> 11) * 0x1.0p-53;
    }
    return positions;
}

position_columns columns_in_file_order(const std::vector<pos2d>& positions) {
    position_columns columns;
    for (const pos2d& p : positions) {
        columns.x.push_back(p.x);
        columns.y.push_back(p.y);
    }
    return columns;
}

// The data of every benchmark: n positions on a cells x cells mesh of the unit box.
struct kernel_input {
    mesh_geometry geometry;
    position_columns columns;
    std::vector<std::uint32_t> counts;

    kernel_input(const benchmark::State& state, bool sorted)
        : geometry(make_mesh_geometry(1.0, 1.0, static_cast<int>(state.range(1)),
                                      static_cast<int>(state.range(1)))) {
        const std::vector<pos2d> positions =
            uniform_positions(static_cast<std::size_t>(state.range(0)), 20261231);
        columns = sorted ? sorted_columns(positions) : columns_in_file_order(positions);
        counts.assign(static_cast<std::size_t>(geometry.x.N) * geometry.y.N, 0);
    }
    pair_block block(bool skip_equal_indices) const {
        return {&columns, &columns, 0, columns.size(), skip_equal_indices};
    }
};

void set_ns_per_pair(benchmark::State& state, std::uint64_t pairs) {
    state.counters["ns_per_pair"] = benchmark::Counter(
        static_cast<double>(pairs) * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void pairs_of_one_list(benchmark::State& state, kernel_isa isa, bool sorted) {
    kernel_input input(state, sorted);
    const pair_block block = input.block(true);
    const pair_kernel kernel = kernel_for(isa);
    for (auto _ : state) {
        kernel(block, input.geometry, input.counts.data());
        benchmark::DoNotOptimize(input.counts.data());
        benchmark::ClobberMemory();
    }
    set_ns_per_pair(state, block.pair_count());
}

void arithmetic_floor(benchmark::State& state, kernel_isa isa) {
    const kernel_input input(state, true);
    const pair_block block = input.block(false);
    const pair_cells cells = cells_for(isa);
    for (auto _ : state) {
        cells(block, input.geometry, nullptr);
        benchmark::ClobberMemory();
    }
    set_ns_per_pair(state, block.pair_count());
}

void increments_floor(benchmark::State& state, kernel_isa isa) {
    kernel_input input(state, true);
    const pair_block block = input.block(false);
    std::vector<std::int32_t> cells(block.pair_count());
    cells_for(isa)(block, input.geometry, cells.data());
    std::uint32_t* const counts = input.counts.data();
    for (auto _ : state) {
        for (const std::int32_t cell : cells) ++counts[cell];
        benchmark::DoNotOptimize(counts);
        benchmark::ClobberMemory();
    }
    set_ns_per_pair(state, block.pair_count());
}

void register_kernel(kernel_isa isa) {
    const std::string name(kernel_name(isa));
    benchmark::RegisterBenchmark((name + "/sorted").c_str(), pairs_of_one_list, isa, true)
        ->ArgNames({"n", "mesh"})
        ->ArgsProduct({{1024, 4096, 16384}, {32, 64, 256, 1024}})
        ->Args({4096, 2048})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((name + "/unsorted").c_str(), pairs_of_one_list, isa, false)
        ->ArgNames({"n", "mesh"})
        ->ArgsProduct({{4096}, {64, 256}})
        ->Unit(benchmark::kMillisecond);
    if (cells_for(isa) == nullptr) return;
    benchmark::RegisterBenchmark((name + "/arithmetic").c_str(), arithmetic_floor, isa)
        ->ArgNames({"n", "mesh"})
        ->ArgsProduct({{4096}, {64, 256, 1024, 2048}})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((name + "/increments").c_str(), increments_floor, isa)
        ->ArgNames({"n", "mesh"})
        ->ArgsProduct({{4096}, {64, 256, 1024, 2048}})
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    // --kernel=NAME limits the run to one kernel; without it every supported kernel runs.
    std::string only;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--kernel=", 9) == 0) {
            only = argv[i] + 9;
        } else {
            rest.push_back(argv[i]);
        }
    }
    for (const kernel_isa isa : {kernel_isa::scalar, kernel_isa::avx2, kernel_isa::avx512}) {
        if (!kernel_supported(isa)) continue;
        if (!only.empty() && only != kernel_name(isa)) continue;
        register_kernel(isa);
    }
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
