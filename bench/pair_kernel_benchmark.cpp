// Nanoseconds per pair of the pair kernels on one thread: a list of n uniform random positions
// paired with itself (n * (n - 1) pairs, as for plus-plus), on a square mesh, per kernel the
// processor supports. "unsorted" runs the same kernel on positions in file order, to show what
// the x-sorted layout saves.
//
//   pair_kernel_benchmark [--kernel=scalar|avx2|avx512] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "correlation/mesh_geometry.hpp"
#include "correlation/pair_kernel.hpp"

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

void pairs_of_one_list(benchmark::State& state, kernel_isa isa, bool sorted) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int cells = static_cast<int>(state.range(1));
    const mesh_geometry geometry = make_mesh_geometry(1.0, 1.0, cells, cells);
    const std::vector<pos2d> positions = uniform_positions(n, 20261231);
    const position_columns columns =
        sorted ? sorted_columns(positions) : columns_in_file_order(positions);
    const pair_block block{&columns, &columns, 0, n, true};
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(cells) * cells);
    const pair_kernel kernel = kernel_for(isa);
    for (auto _ : state) {
        kernel(block, geometry, counts.data());
        benchmark::DoNotOptimize(counts.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_pair"] = benchmark::Counter(
        static_cast<double>(block.pair_count()) * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void register_kernel(kernel_isa isa) {
    for (const bool sorted : {true, false}) {
        const std::string name = std::string(kernel_name(isa)) + (sorted ? "/sorted" : "/unsorted");
        benchmark::RegisterBenchmark(name.c_str(), pairs_of_one_list, isa, sorted)
            ->ArgNames({"n", "mesh"})
            ->ArgsProduct({{1024, 4096, 16384}, {32, 256}})
            ->Unit(benchmark::kMillisecond);
    }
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
