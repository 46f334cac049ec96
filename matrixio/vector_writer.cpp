#include "matrixio/matrixio.hpp"

namespace dislocorr {

bool print_double_vector_to_file(double_vector, const char*) {
    return false;
}

}  // namespace dislocorr
