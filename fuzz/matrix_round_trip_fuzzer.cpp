// Writer then reader: a matrix of fuzzed extents and cell bits (any double, NaN and infinities
// included), written in a fuzzed mode 0 to 4 and read back in the same mode, gives the same
// extents and every cell as written, that is the value of its six-digit text. The writer must
// also hand the caller's matrix back unchanged.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/number_format.hpp"
#include "matrixio/matrixio.hpp"
#include "scratch_file.hpp"

namespace {

using dislocorr::double_matrix;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "matrix_round_trip_fuzzer: %s\n", what);
    std::abort();
}

bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const dislocorr::fuzzing::scratch_file file;
    if (size < 3) return -1;
    const std::size_t rows = 1 + data[0] % 12;
    const std::size_t columns = 1 + data[1] % 12;
    const auto mode = static_cast<dislocorr::output_mode>(data[2] % 5);
    data += 3;
    size -= 3;

    double_matrix matrix(rows, dislocorr::double_vector(columns, 0.0));
    for (std::size_t cell = 0; cell < rows * columns && size >= sizeof(double); ++cell) {
        double value;
        std::memcpy(&value, data, sizeof value);
        data += sizeof value;
        size -= sizeof value;
        matrix[cell / columns][cell % columns] = value;
    }
    const double_matrix original = matrix;

    dislocorr::print_double_matrix_to_file(matrix, file.name(), mode);
    if (matrix.size() != original.size()) fail("the writer changed the row count");
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < columns; ++j) {
            if (matrix[i].size() != columns || !same_bits(matrix[i][j], original[i][j])) {
                fail("the writer changed the caller's matrix");
            }
        }
    }
    double_matrix read;
    try {
        read = dislocorr::read_double_matrix_or_throw(file.name(), mode);
    } catch (const dislocorr::matrix_file_error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        fail("the reader refused a file the writer wrote");
    }
    if (read.size() != rows) fail("the row count differs after the round trip");
    for (std::size_t i = 0; i < rows; ++i) {
        if (read[i].size() != columns) fail("the column count differs after the round trip");
        for (std::size_t j = 0; j < columns; ++j) {
            const double written =
                std::strtod(dislocorr::format_number(original[i][j]).c_str(), nullptr);
            const double back = read[i][j];
            const bool equal = std::isnan(written) ? std::isnan(back) : same_bits(written, back);
            if (!equal) fail("a cell differs from its written text after the round trip");
        }
    }
    return 0;
}
