// Nanoseconds per number of the text of the result files: append_number on values such as maps
// hold, and the formatting of a whole map as the result files lay it out.
//
//   number_format_benchmark [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/number_format.hpp"
#include "matrixio/matrix_text.hpp"

namespace {

using namespace dislocorr;

// Magnitudes from 1e-6 to 1e3 with either sign, uniform in the logarithm: densities, their
// errors and the normalised maps of typical runs.
std::vector<double> map_like_values(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> exponent(-6.0, 3.0);
    std::vector<double> values(n);
    for (double& value : values) {
        value = std::pow(10.0, exponent(engine)) * ((engine() & 1) != 0 ? -1.0 : 1.0);
    }
    return values;
}

// A sparse run's map: most cells empty (-1 after normalisation, 0 in the error maps), a few
// counts of one or two pairs.
std::vector<double> sparse_map_values(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::vector<double> values(n);
    for (double& value : values) {
        const std::uint64_t draw = engine() % 100;
        value = draw < 90 ? -1.0 : draw < 97 ? 0.0 : draw < 99 ? 51.4288 : 103.858;
    }
    return values;
}

// Random bit patterns: every exponent, so mostly the far ranges.
std::vector<double> bit_pattern_values(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::vector<double> values(n);
    for (double& value : values) {
        const std::uint64_t bits = engine();
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) value = 1.0;
    }
    return values;
}

void run_append_number(benchmark::State& state, const std::vector<double>& values) {
    std::string text;
    text.reserve(values.size() * 16);
    for (auto _ : state) {
        text.clear();
        for (const double value : values) append_number(text, value);
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

void BM_append_number_map_like(benchmark::State& state) {
    run_append_number(state, map_like_values(1 << 16, 1));
}
BENCHMARK(BM_append_number_map_like);

void BM_append_number_sparse_map(benchmark::State& state) {
    run_append_number(state, sparse_map_values(1 << 16, 2));
}
BENCHMARK(BM_append_number_sparse_map);

void BM_append_number_bit_patterns(benchmark::State& state) {
    run_append_number(state, bit_pattern_values(1 << 16, 3));
}
BENCHMARK(BM_append_number_bit_patterns);

// One result file of a 256 x 256 mesh: 257 x 257 cells with indices, as the run writes it.
void BM_format_result_map(benchmark::State& state) {
    const std::vector<double> values = map_like_values(256 * 256, 4);
    double_matrix matrix(256);
    for (std::size_t i = 0; i < 256; ++i) {
        matrix[i].assign(values.begin() + static_cast<long>(i * 256),
                         values.begin() + static_cast<long>((i + 1) * 256));
    }
    for (auto _ : state) {
        std::string text =
            format_double_matrix(matrix, output_mode::indexed_blocks_with_closing_zeros);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * 257 * 257);
}
BENCHMARK(BM_format_result_map);

}  // namespace

BENCHMARK_MAIN();
