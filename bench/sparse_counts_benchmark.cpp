// The sparse path on one thread, for files whose pairs reach few cells of a fine mesh: the
// counting of one kind (ns per pair: the kernel's cells, then each touched cell once with its
// count) and the file-order adding of runs of such files into a sum (ns per touched cell,
// the replays of the untouched cells' owed additions included).
//
//   sparse_counts_benchmark [Google Benchmark options]
//
// Arguments: the entries of each list (a list of 100 paired with itself and two of 100 are the
// kinds of a snapshot of 200 dislocations) and the cells along each side of the square mesh.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "correlation/estimate.hpp"
#include "counting/pair_blocks.hpp"
#include "counting/pair_kernel.hpp"
#include "counting/sparse_counts.hpp"
#include "mesh/mesh_geometry.hpp"

namespace {

using namespace dislocorr;

std::vector<pos2d> uniform_positions(std::size_t n, std::mt19937_64& engine) {
    std::vector<pos2d> positions(n);
    for (pos2d& p : positions) {
        p.x = static_cast<double>(engine() >> 11) * 0x1.0p-53;
        p.y = static_cast<double>(engine() >> 11) * 0x1.0p-53;
    }
    return positions;
}

void set_ns_per(benchmark::State& state, const char* name, std::uint64_t items) {
    state.counters[name] = benchmark::Counter(
        static_cast<double>(items) * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One kind of a snapshot: the plus list with itself (like) or against the minus list (unlike).
void count_one_kind(benchmark::State& state, bool like) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int side = static_cast<int>(state.range(1));
    const mesh_geometry geometry = make_mesh_geometry(1.0, 1.0, side, side);
    std::mt19937_64 engine(20270101);
    const configuration_columns columns =
        sorted_configuration(uniform_positions(n, engine), uniform_positions(n, engine));
    const pair_block block{&columns.plus, like ? &columns.plus : &columns.minus, 0, n, like};
    const kernel_isa isa = selected_kernel_isa();
    for (auto _ : state) {
        sparse_counts counts = count_block_sparsely(block, geometry, isa);
        benchmark::DoNotOptimize(counts.cells.data());
        benchmark::ClobberMemory();
    }
    set_ns_per(state, "ns_per_pair", block.pair_count());
}

void BM_count_like_pairs(benchmark::State& state) {
    count_one_kind(state, true);
}
void BM_count_unlike_pairs(benchmark::State& state) {
    count_one_kind(state, false);
}

// Runs of 64 files added to the whole of the unlike pairs' sum, as the run on one thread adds
// them: the sums keep growing from run to run, so the replays meet the sums of a long run.
void BM_add_sparse_files(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int side = static_cast<int>(state.range(1));
    const mesh_geometry geometry = make_mesh_geometry(1.0, 1.0, side, side);
    const std::size_t cells = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
    std::mt19937_64 engine(20270102);
    std::vector<deferred_estimates> files;
    std::uint64_t touched = 0;
    for (std::size_t f = 0; f < most_waiting_files; ++f) {
        const configuration_columns columns =
            sorted_configuration(uniform_positions(n, engine), uniform_positions(n, engine));
        files.push_back(deferred_configuration_columns(columns, geometry));
        touched += files.back()[pair_kind::pm]->sparse->cells.size();
    }
    std::vector<const deferred_estimates*> run;
    for (const deferred_estimates& file : files) run.push_back(&file);
    per_kind<cell_map> sums;
    for (const pair_kind kind : pair_kinds) sums[kind] = cell_map(side, side);
    owing_maps owing(cells);
    for (auto _ : state) {
        add_deferred_files(run, pair_kind::pm, 0, cells, sums, owing.owed[pair_kind::pm]);
        benchmark::DoNotOptimize(sums[pair_kind::pm].cells.data());
        benchmark::ClobberMemory();
    }
    set_ns_per(state, "ns_per_touched_cell", touched);
}

BENCHMARK(BM_count_like_pairs)->Args({100, 1024})->Args({300, 2048})->Args({40, 256});
BENCHMARK(BM_count_unlike_pairs)->Args({100, 1024})->Args({300, 2048})->Args({40, 256});
BENCHMARK(BM_add_sparse_files)->Args({100, 1024})->Args({300, 2048});

}  // namespace

BENCHMARK_MAIN();
