// Configuration reading on arbitrary bytes. Besides ending without a sanitizer report, the count
// pass and the record reading must agree with plain formulations of what they do: the count with
// a line-by-line count, the records with formatted extraction of doubles from a stream in the
// classic locale (the reading the scanner is made to reproduce), comment lines left out, split by
// the copy rule; the reading by columns 1,2,3 with the same extraction line by line. Inputs that
// start like compressed data go through decompression, which must end cleanly whatever follows
// and give the same text whether the bytes are loaded or streamed, in pieces of any size.
#include <algorithm>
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

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

bool is_comment_line(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t\v\f\r");
    return first != std::string_view::npos && line[first] == '#';
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// false when the input would need more positions than the budget.
bool add_record(expected_reading& expected, double& positions, double x, double y, double b) {
    if (x == 0.0 && y == 0.0) {
        ++expected.origin_records;
        return true;
    }
    if (std::fabs(b) >= dislocorr::largest_burgers_magnitude) return true;
    positions += std::fabs(b) + 1.0;
    if (positions > position_budget) return false;
    if (b > 0.0) {
        for (; b > dislocorr::sign_tolerance; b -= 1.0) expected.plus.push_back({x, y});
    } else {
        for (; b < -dislocorr::sign_tolerance; b += 1.0) expected.minus.push_back({x, y});
    }
    return true;
}

// nullopt when the input would need more positions than the budget.
std::optional<expected_reading> read_by_stream_extraction(const std::string& text) {
    std::string without_comments;
    for (const std::string_view line : lines_of(text)) {
        if (!is_comment_line(line)) without_comments += line;
        without_comments += '\n';
    }
    std::istringstream in(without_comments);
    in.imbue(std::locale::classic());
    expected_reading expected;
    double positions = 0.0;
    double x = 0.0, y = 0.0, b = 0.0;
    while (in >> x >> y >> b) {
        if (!add_record(expected, positions, x, y, b)) return std::nullopt;
    }
    return expected;
}

// The reading by columns 1,2,3: every line that is not a comment or blank gives one record from
// its first three fields, each of which must be a number as a whole.
std::optional<expected_reading> read_first_three_fields(const std::string& text) {
    expected_reading expected;
    double positions = 0.0;
    for (const std::string_view line : lines_of(text)) {
        if (is_comment_line(line) || std::all_of(line.begin(), line.end(), is_blank)) continue;
        std::string fields(line);
        std::replace_if(fields.begin(), fields.end(), is_blank, ' ');
        std::istringstream in(fields);
        in.imbue(std::locale::classic());
        double value[3];
        for (double& v : value) {
            std::string field;
            if (!(in >> field)) return expected;
            std::istringstream number(field);
            number.imbue(std::locale::classic());
            if (!(number >> v) || number.peek() != std::char_traits<char>::eof()) return expected;
        }
        if (!add_record(expected, positions, value[0], value[1], value[2])) return std::nullopt;
    }
    return expected;
}

std::int64_t count_lines_one_by_one(std::string_view text) {
    std::int64_t count = 0;
    for (const std::string_view line : lines_of(text)) {
        if (!line.empty() && line[0] != '\0' && !is_comment_line(line)) ++count;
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

void check_reading(const dislocorr::configuration& read, const expected_reading& expected) {
    const std::size_t total = read.plus.size() + read.minus.size();
    if (read.dislocation_total < 0 || static_cast<std::size_t>(read.dislocation_total) != total) {
        fail("dislocation_total is not the number of positions");
    }
    if (!same_positions(read.plus, expected.plus)) fail("plus list differs");
    if (!same_positions(read.minus, expected.minus)) fail("minus list differs");
    if (occurrences(read.diagnostics, "Warning: Dislocation in the origin! ") !=
        static_cast<std::size_t>(expected.origin_records)) {
        fail("origin warnings differ");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const dislocorr::fuzzing::scratch_file file;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    file.write(data, size);

    const std::optional<dislocorr::file_contents> loaded = dislocorr::load_file(file.name());
    if (!loaded || loaded->bytes != bytes || loaded->read_error)
        fail("load_file changed the bytes");
    dislocorr::file_text decoded = dislocorr::decompressed_text(*loaded);
    const std::string& text = decoded.text;
    if (loaded->format == dislocorr::compression::none && text != bytes) {
        fail("plain bytes were changed");
    }
    if (decoded.status.cut_short && !text.empty() && text.back() != '\n') {
        fail("damaged data kept a cut line");
    }

    // The text, damaged data included, depends on the bytes alone, not on how they are cut on
    // their way through the decoder: loaded or streamed from the file, in pieces of sizes the
    // input chooses.
    if (size > 0) {
        dislocorr::piece_sizes sizes;
        sizes.input = 1 + data[size / 2] % 300;
        sizes.output = std::size_t{1} << data[size - 1] % 17;
        // A byte at a time is slow for the large texts of a small compressed input.
        if (text.size() / sizes.output > 100000) sizes.output = std::size_t{1} << 16;
        const dislocorr::file_text again = dislocorr::decompressed_text(*loaded, sizes);
        if (again.text != text || again.status.problem != decoded.status.problem)
            fail("decompressed text depends on the piece sizes");
        std::string streamed;
        const std::optional<dislocorr::load_status> status = dislocorr::stream_file_text(
            file.name(), [&streamed](std::string_view piece) { streamed.append(piece); }, sizes);
        if (!status) fail("stream_file_text could not read the file");
        if (status->cut_short) streamed.resize(streamed.rfind('\n') + 1);  // npos + 1 is 0
        if (streamed != text || status->cut_short != decoded.status.cut_short)
            fail("streamed text differs from the loaded one");
    }

    // The count pass, through the file and in two pieces split anywhere.
    // The plain formulations read the text after a leading UTF-8 byte-order mark, which the
    // count and the reading skip.
    const std::string& plain_text = text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
    const std::int64_t count = dislocorr::count_lines(text);
    if (count != count_lines_one_by_one(plain_text)) fail("count_lines miscounts");
    dislocorr::line_counter halves;
    const std::size_t split = size == 0 ? 0 : data[0] % (text.size() + 1);
    halves.add(std::string_view(text).substr(0, split));
    halves.add(std::string_view(text).substr(split));
    if (halves.count() != count) fail("line_counter depends on where the text is split");
    if (dislocorr::count_pass(file.name(), "dislocorr") != count) fail("count_pass differs");

    // Decompressed inputs can be large; the reading of large texts is not what is tested here.
    if (text.size() > (std::size_t{1} << 20)) return 0;
    const dislocorr::read_options three_at_a_time{std::nullopt, false, {1.0, 1.0}};
    const std::optional<expected_reading> expected = read_by_stream_extraction(plain_text);
    if (expected) {
        check_reading(dislocorr::read_configuration(text, "fuzz.txt", "dislocorr", three_at_a_time),
                      *expected);
    }
    const dislocorr::read_options by_columns{dislocorr::column_layout{1, 2, 3}, true, {1.0, 1.0}};
    const std::optional<expected_reading> expected_columns = read_first_three_fields(plain_text);
    if (expected_columns) {
        const dislocorr::configuration read =
            dislocorr::read_configuration(text, "fuzz.txt", "dislocorr", by_columns);
        // Wrapped positions lie in the box; compare them with the expected ones wrapped alike.
        expected_reading wrapped = *expected_columns;
        dislocorr::reduce_into_box(wrapped.plus, by_columns.box);
        dislocorr::reduce_into_box(wrapped.minus, by_columns.box);
        for (const std::vector<pos2d>* list : {&read.plus, &read.minus}) {
            for (const pos2d& p : *list) {
                if (!(p.x >= 0.0 && p.x < 1.0 && p.y >= 0.0 && p.y < 1.0))
                    fail("wrap left the box");
            }
        }
        check_reading(read, wrapped);
    }
    return expected || expected_columns ? 0 : -1;
}
