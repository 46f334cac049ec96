// Nanoseconds per number of scan_number on one thread, on the text of configuration files: the
// ten significant digits that the seeded generator writes ("0.1329009421 0.1316172787 1"), the
// shortest round-trip digits of doubles (17 at most, as a simulation code writes them), and
// numbers with exponents ("1.329009421e-01").
//
//   number_scan_benchmark [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "config/number_scan.hpp"

namespace {

using namespace dislocorr;

enum class number_text { generator, shortest, exponent };

// 3 * records numbers, one record "x y b" a line, b alternating +1 and -1.
std::string records_text(number_text form, int records, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const char* format = form == number_text::generator  ? "%.10g %.10g %d\n"
                         : form == number_text::shortest ? "%.17g %.17g %d\n"
                                                         : "%.9e %.9e %d\n";
    std::string text;
    char line[96];
    for (int k = 0; k < records; ++k) {
        std::snprintf(line, sizeof line, format, unit(engine), unit(engine), k % 2 == 0 ? 1 : -1);
        text += line;
    }
    return text;
}

void scan_all_numbers(benchmark::State& state, number_text form) {
    const std::string text = records_text(form, 2000, 2026);
    std::size_t numbers = 0;
    double sum = 0;
    for (auto _ : state) {
        numbers = 0;
        std::size_t position = 0;
        while (true) {
            const scan_result r = scan_number(text, position);
            if (r.status != scan_status::number) break;
            sum += r.value;
            ++numbers;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["ns_per_number"] = benchmark::Counter(
        static_cast<double>(numbers) * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(scan_all_numbers, generator, number_text::generator);
BENCHMARK_CAPTURE(scan_all_numbers, shortest, number_text::shortest);
BENCHMARK_CAPTURE(scan_all_numbers, exponent, number_text::exponent);

}  // namespace

BENCHMARK_MAIN();
