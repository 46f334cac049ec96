#include <cstdio>
#include <string>

#include "common/number_format.hpp"
#include "matrixio/matrixio.hpp"

namespace dislocorr {
namespace {

std::string format_vector(const double_vector& vector) {
    std::string text;
    for (std::size_t k = 0; k < vector.size(); ++k) {
        text += std::to_string(k);
        text += '\t';
        append_number(text, vector[k]);
        text += '\n';
    }
    return text;
}

}  // namespace

// The installed interface takes the vector by value.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool print_double_vector_to_file(double_vector vector, const char* file_name) {
    std::FILE* file = std::fopen(file_name, "w");
    if (file == nullptr) return false;
    const std::string text = format_vector(vector);
    // Buffered data can still fail at the close (a full disk), so both count.
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

}  // namespace dislocorr
