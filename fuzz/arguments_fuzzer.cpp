// The command line on arbitrary bytes: the input, split at NUL bytes, is the argument vector
// after the invocation name. Option parsing must keep the operands as given; the geometry
// conversion must accept exactly the values its contract names and, when it accepts, give a
// geometry whose binning puts every separation into a cell of the mesh.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cli/arguments.hpp"
#include "mesh/binning.hpp"
#include "mesh/mesh_geometry.hpp"

namespace {

// Aborting is what makes the fuzzer report the input as a crash and keep it.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "arguments_fuzzer: %s\n", what);
    std::abort();
}

// With start position 0, rfind can match at the front only, so the rest of the text is not
// searched.
bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Restates the accepted range independently of the conversion. strtod reads a leading number and
// ignores what follows, so "2abc" counts as 2; text without a number gives 0 and NaN fails both
// comparisons, so both are out of range.
bool length_in_range(const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    return value >= 1e-150 && value <= 1e150;
}

// Fractions count as in range: 2.7 passes and 0.5 does not. The upper bound is 2^31, exclusive, so
// the whole part of a passing value fits an int.
bool cell_count_in_range(const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    return value >= 1.0 && value < 2147483648.0;
}

void check_parse(const std::vector<std::string>& words) {
    // The pointers borrow from words, which must stay unchanged while argv is in use.
    std::vector<const char*> argv{"dislocorr"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    const dislocorr::parse_outcome parsed =
        dislocorr::parse_command_line(static_cast<int>(argv.size()), argv.data());
    if (parsed.line.invocation_name != "dislocorr") fail("the invocation name changed");
    if (parsed.error) {
        if (parsed.error->find("option") == std::string::npos) fail("error names no option");
        return;
    }
    const std::vector<std::string>& operands = parsed.line.operands;
    // Must come before the loop: with more operands than words the unsigned subtraction in the
    // index would wrap around.
    if (operands.size() > words.size()) fail("more operands than arguments");
    for (std::size_t i = 0; i < operands.size(); ++i) {
        // Operands are matched against the tail of the input: with 5 words and 2 operands, operand
        // 0 must equal words[3] and operand 1 words[4].
        if (operands[i] != words[words.size() - operands.size() + i]) {
            fail("the operands are not the arguments after the options");
        }
    }
    if (parsed.line.options.threads < 0) fail("negative thread count");
}

// Separations along one axis that the binning must handle: the edges of the wrap and of the
// box, values just beside them, and one taken from the input.
void check_axis(const dislocorr::mesh_axis& axis, double from_input) {
    const double L = axis.L;
    const double half_L = axis.half_L;
    const double cell_size = axis.cell_size;
    const double separations[] = {0.0,
                                  -0.0,
                                  half_L,
                                  -half_L,
                                  std::nextafter(half_L, 0.0),
                                  std::nextafter(-half_L, 0.0),
                                  L,
                                  -L,
                                  1.49 * L,
                                  -1.5 * L,
                                  cell_size,
                                  0.5 * cell_size,
                                  -0.5 * cell_size,
                                  std::nextafter(0.5 * cell_size, 0.0),
                                  std::numeric_limits<double>::denorm_min(),
                                  from_input};
    for (const double d : separations) {
        const int cell = dislocorr::mesh_cell(d, axis);
        if (cell < 0 || cell >= axis.N) fail("a separation falls outside the mesh");
    }
}

// Compares the conversion's verdict with the range tests above, then tries the binning on what was
// accepted. Inputs of fewer than four words are left out, and words after the fourth are ignored.
void check_geometry(const std::vector<std::string>& words, double from_input) {
    if (words.size() < 4) return;
    const dislocorr::geometry_outcome converted =
        dislocorr::convert_geometry(words[0], words[1], words[2], words[3]);
    const bool lengths_ok = length_in_range(words[0]) && length_in_range(words[1]);
    const bool counts_ok = cell_count_in_range(words[2]) && cell_count_in_range(words[3]);
    if (converted.error) {
        const std::string& error = *converted.error;
        if (!(starts_with(error, "L_x") || starts_with(error, "L_y") || starts_with(error, "N_x") ||
              starts_with(error, "N_y") || starts_with(error, "the mesh"))) {
            fail("the error names no argument");
        }
        // With each argument in range by itself, only the mesh as a whole may be refused: 65536 by
        // 65536 passes both count tests, yet its 4294967296 cells exceed an int.
        if (lengths_ok && counts_ok && !starts_with(error, "the mesh")) {
            fail("valid geometry rejected");
        }
        return;
    }
    if (!lengths_ok || !counts_ok) fail("invalid geometry accepted");
    const dislocorr::geometry_arguments& g = converted.values;
    // Widened before multiplying, so the product cannot overflow here; passing this test also
    // keeps the int product of the cell counts below in range.
    if (static_cast<long long>(g.N_x) * g.N_y > std::numeric_limits<int>::max()) {
        fail("mesh beyond the int range accepted");
    }
    const dislocorr::mesh_geometry geometry =
        dislocorr::make_mesh_geometry(g.L_x, g.L_y, g.N_x, g.N_y);
    if (geometry.x.N * geometry.y.N < 1) fail("no cells");
    // The fraction is scaled by the box length, and negated for y, so that one input tries both
    // signs.
    check_axis(geometry.x, from_input * geometry.x.L);
    check_axis(geometry.y, -from_input * geometry.y.L);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words;
    const char* text = reinterpret_cast<const char*>(data);
    // The bound is inclusive so that a trailing NUL yields a final empty word: "a", NUL gives "a"
    // and "". Empty input gives one empty word. At most 64 words are taken.
    for (std::size_t start = 0; start <= size && words.size() < 64;) {
        const void* nul = std::memchr(text + start, '\0', size - start);
        const std::size_t end = nul ? static_cast<const char*>(nul) - text : size;
        words.emplace_back(text + start, end - start);
        start = end + 1;
    }
    // A fraction in [0, 1.5) from the last bytes, for one separation per axis.
    std::uint32_t bits = 0;
    // These bytes also belong to the words. Inputs shorter than four bytes copy nothing and leave
    // the fraction at 0.
    std::memcpy(&bits, data + (size >= 4 ? size - 4 : 0), size >= 4 ? 4 : 0);
    const double from_input = 1.5 * (bits / 4294967296.0);

    check_parse(words);
    check_geometry(words, from_input);
    return 0;
}
