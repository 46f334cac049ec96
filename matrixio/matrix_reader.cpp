#include "matrixio/matrixio.hpp"

namespace dislocorr {

double_matrix read_double_matrix_from_file(const char*, int) {
    return {};
}

}  // namespace dislocorr
