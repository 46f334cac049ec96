// The matrix reader on arbitrary bytes, in every output mode and a few modes it does not support:
// the first byte picks the mode (-1 to 5), the rest is the file. The reader must end without a
// sanitizer report and either refuse the file with a read error or return a rectangular matrix
// within its bounds; outside modes 0 to 4 it returns no rows.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "matrixio/matrixio.hpp"
#include "scratch_file.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "matrix_reader_fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const dislocorr::fuzzing::scratch_file file;
    if (size == 0) return -1;
    const int number = static_cast<int>(data[0] % 7) - 1;
    const auto mode = static_cast<dislocorr::output_mode>(number);
    const bool bare = number == 1 || number == 3;
    const bool closing = number == 3 || number == 4;
    const std::size_t file_size = size - 1;
    file.write(data + 1, file_size);

    dislocorr::double_matrix matrix;
    try {
        matrix = dislocorr::read_double_matrix_or_throw(file.name(), mode);
    } catch (const dislocorr::matrix_file_error& error) {
        // Indices beyond the bounds are refused, never allocated; the scratch file always opens.
        if (error.what_failed() != dislocorr::matrix_file_error::cause::cannot_read) {
            fail("the scratch file was reported as unopenable");
        }
        return 0;
    }
    if ((number < 0 || number > 4) && !matrix.empty()) fail("rows for an unsupported mode");
    for (const dislocorr::double_vector& row : matrix) {
        if (row.size() != matrix.front().size()) fail("the matrix is not rectangular");
    }
    if (matrix.empty()) return 0;
    // The bound counts the extents the file gives, the closing row and column included.
    const std::size_t extra = closing ? 1 : 0;
    const std::size_t cells = (matrix.size() + extra) * (matrix.front().size() + extra);
    if (cells > std::max(dislocorr::matrix_cells_always_allowed, file_size) ||
        cells > dislocorr::matrix_cells_at_most) {
        fail("the matrix holds more cells than the file may describe");
    }
    // In bare modes every row and every column beyond the first takes a line of its own.
    if (bare && (matrix.size() > file_size || matrix.front().size() > file_size)) {
        fail("the matrix is larger than its lines can describe");
    }
    return 0;
}
