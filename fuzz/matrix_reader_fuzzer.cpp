// The matrix reader on arbitrary bytes, in every output mode and a few modes it does not support:
// the first byte picks the mode (-1 to 5), the rest is the file. The reader must end without a
// sanitizer report and return a rectangular matrix; outside modes 0 to 4 it returns no rows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "matrixio/matrixio.hpp"
#include "scratch_file.hpp"

namespace {

// A triple's indices size the result, so "2000000000 0 1" asks for two billion rows: documented,
// not a fault. In indexed modes, inputs with an integer above this that could be read as an
// index are left out: any run of digits not after a decimal point, since "%d %d" also splits
// "4+33333" into 4 and 33333.
constexpr long largest_index = 1024;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "matrix_reader_fuzzer: %s\n", what);
    std::abort();
}

constexpr bool is_digit(std::uint8_t c) {
    return c >= '0' && c <= '9';
}

bool has_large_index(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const bool starts_run = is_digit(data[i]) && (i == 0 || !is_digit(data[i - 1]));
        if (!starts_run || (i > 0 && data[i - 1] == '.')) continue;
        long value = 0;
        for (std::size_t k = i; k < size && is_digit(data[k]); ++k) {
            value = value * 10 + (data[k] - '0');
            if (value > largest_index) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const dislocorr::fuzzing::scratch_file file;
    if (size == 0) return -1;
    const int mode = static_cast<int>(data[0] % 7) - 1;
    const bool indexed = mode == 0 || mode == 2 || mode == 4;
    if (indexed && has_large_index(data + 1, size - 1)) return -1;
    file.write(data + 1, size - 1);

    const dislocorr::double_matrix matrix = dislocorr::read_double_matrix_from_file(
        file.name(), static_cast<dislocorr::output_mode>(mode));
    if ((mode < 0 || mode > 4) && !matrix.empty()) fail("rows for an unsupported mode");
    for (const dislocorr::double_vector& row : matrix) {
        if (row.size() != matrix.front().size()) fail("the matrix is not rectangular");
    }
    // Every placed cell comes from a line of its own, so neither extent can exceed the number of
    // lines (bare modes) or the largest index plus one (indexed modes).
    const std::size_t limit = indexed ? static_cast<std::size_t>(largest_index) + 1 : size;
    if (matrix.size() > limit || (!matrix.empty() && matrix.front().size() > limit)) {
        fail("the matrix is larger than its file can describe");
    }
    return 0;
}
