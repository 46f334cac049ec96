// Configuration reading on arbitrary bytes. Besides ending without a sanitizer report, the count
// pass and the record reading must agree with plain formulations of what they do: the count with
// a line-by-line count, the records with formatted extraction of doubles from a stream in the
// classic locale (the reading the scanner is made to reproduce), split by the copy rule.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.hpp"
#include "scratch_file.hpp"

namespace {

using dislocorr::pos2d;

// A record with |b| below 2^31 becomes one position per unit of |b|: that is the copy rule, not
// a fault, but a few such records would fill any memory. Inputs that ask for more positions than
// this in all are left out; records at or above 2^31 are dropped by the reader and stay in.
constexpr double position_budget = 4096.0;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "configuration_fuzzer: %s\n", what);
    std::abort();
}

struct expected_reading {
    std::vector<pos2d> plus;
    std::vector<pos2d> minus;
    int origin_records = 0;
};

// nullopt when the input would need more positions than the budget.
std::optional<expected_reading> read_by_stream_extraction(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    expected_reading expected;
    double positions = 0.0;
    double x = 0.0, y = 0.0, b = 0.0;
    while (in >> x >> y >> b) {
        if (x == 0.0 && y == 0.0) {
            ++expected.origin_records;
            continue;
        }
        if (std::fabs(b) >= dislocorr::largest_burgers_magnitude) continue;
        positions += std::fabs(b) + 1.0;
        if (positions > position_budget) return std::nullopt;
        if (b > 0.0) {
            for (; b > dislocorr::sign_tolerance; b -= 1.0) expected.plus.push_back({x, y});
        } else {
            for (; b < -dislocorr::sign_tolerance; b += 1.0) expected.minus.push_back({x, y});
        }
    }
    return expected;
}

int count_lines_one_by_one(std::string_view text) {
    int count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start && text[start] != '\0') ++count;
        start = end + 1;
    }
    return count;
}

bool same_positions(const std::vector<pos2d>& a, const std::vector<pos2d>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Bit for bit: a scanner that loses the sign of -0 or rounds differently is a fault.
        if (std::bit_cast<std::uint64_t>(a[i].x) != std::bit_cast<std::uint64_t>(b[i].x) ||
            std::bit_cast<std::uint64_t>(a[i].y) != std::bit_cast<std::uint64_t>(b[i].y)) {
            return false;
        }
    }
    return true;
}

std::size_t occurrences(std::string_view text, std::string_view word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string_view::npos;
         at = text.find(word, at + word.size())) {
        ++count;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const dislocorr::fuzzing::scratch_file file;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::optional<expected_reading> expected = read_by_stream_extraction(text);
    if (!expected) return -1;

    // The count pass through the file, as the run does it.
    file.write(data, size);
    const std::optional<dislocorr::file_contents> loaded = dislocorr::load_file(file.name());
    if (!loaded || loaded->bytes != text || loaded->read_error) fail("load_file changed the bytes");
    const int count = dislocorr::count_nonempty_lines(text);
    if (count != count_lines_one_by_one(text)) fail("count_nonempty_lines miscounts");
    if (dislocorr::count_pass(file.name(), "dislocorr") != count) fail("count_pass differs");

    const dislocorr::configuration read =
        dislocorr::read_configuration(text, "fuzz.txt", "dislocorr");
    const std::size_t total = read.plus.size() + read.minus.size();
    if (read.dislocation_total < 0 || static_cast<std::size_t>(read.dislocation_total) != total) {
        fail("dislocation_total is not the number of positions");
    }
    if (!same_positions(read.plus, expected->plus)) fail("plus list differs");
    if (!same_positions(read.minus, expected->minus)) fail("minus list differs");
    if (occurrences(read.diagnostics, "Warning: Dislocation in the origin! ") !=
        static_cast<std::size_t>(expected->origin_records)) {
        fail("origin warnings differ");
    }
    return 0;
}
