/*
 * Checks the matrix reader by reading files back and comparing the result cell by cell, or by
 * comparing the reported failure word for word. The bytes come from the writer for round trips,
 * from literals in tables of cases, or from a seeded generator. A file that cannot be opened or
 * read is tried through both entry points: read_double_matrix_or_throw has to throw a
 * matrix_file_error, while read_double_matrix_from_file has to print one line and end the process
 * with status 1. The last tests fix the bounds on line length and on cells, which depend on how
 * many bytes the file has.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/number_format.hpp"
#include "common/scan_space.hpp"
#include "matrixio/matrixio.hpp"
#include "process_runner.hpp"

namespace dislocorr {
namespace {

using namespace std::string_view_literals;
using enum output_mode;

// The random round trip picks from this array with round % 5, so a mode added here has to change
// that divisor too.
constexpr output_mode every_mode[] = {indexed_lines, bare_blocks, indexed_blocks,
                                      bare_blocks_with_closing_zeros,
                                      indexed_blocks_with_closing_zeros};

// Every test works in a fresh directory of its own, so tests may run in parallel.
class MatrixReader : public testing::Test {
  protected:
    std::string path(std::string_view name) const { return (directory_ / name).string(); }

    // The stream is a temporary, destroyed at the end of its statement, so the bytes are flushed
    // and the file closed before the reader opens it. Truncation lets the cases of one test reuse
    // the name, and inserting a string_view writes its full length, NUL bytes included.
    double_matrix read_bytes(std::string_view bytes, output_mode mode) const {
        const std::string name = path("input");
        std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
        return read_double_matrix_from_file(name.c_str(), mode);
    }

    // Has to stay above directory_: members are initialized in the order of declaration, and
    // directory_ refers to the path held in here.
    const testing_support::temporary_directory work_;
    const std::filesystem::path& directory_ = work_.path();
};

using MatrixReaderDeathTest = MatrixReader;

// A NaN compares unequal to itself, so two NaNs are accepted explicitly, whatever their sign.
// Equal infinities pass through ==, and 0 and -0 count as the same.
bool same_value(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

// A failed ASSERT leaves this function but not the test that called it, so the size checks keep
// the loops from indexing past a short result while the caller goes on with its next case.
void expect_same_matrix(const double_matrix& actual, const double_matrix& expected) {
    ASSERT_EQ(actual.size(), expected.size()) << "row count";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(actual[i].size(), expected[i].size()) << "length of row " << i;
        for (std::size_t j = 0; j < expected[i].size(); ++j) {
            EXPECT_TRUE(same_value(actual[i][j], expected[i][j]))
                << "cell (" << i << ", " << j << "): " << actual[i][j] << " instead of "
                << expected[i][j];
        }
    }
}

// What a written value reads back as: its six significant digits.
double as_written(double value) {
    // Goes through the same format_number text that a written cell should have, so 1.0 / 3 is
    // expected back as 0.333333 and not as the nearest double to a third.
    return std::strtod(format_number(value).c_str(), nullptr);
}

// Deals the values out column by column and starts again when they run out; values must not be
// empty. With 3 rows, cell (0, 1) gets values[1 * 3 + 0], the fourth value.
double_matrix filled_matrix(std::size_t rows, std::size_t columns,
                            const std::vector<double>& values) {
    double_matrix matrix(rows, double_vector(columns));
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < columns; ++j)
            matrix[i][j] = values[(j * rows + i) % values.size()];
    }
    return matrix;
}

// The expected matrix is the same in all modes: where the writer adds a closing row and column of
// zeros, the reader has to drop them again.
TEST_F(MatrixReader, ReadsBackWhatTheWriterWroteInEveryMode) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> values = {1.0 / 3,  -1.5e6,    1e-5, -0.0001,
                                        2.5e-300, 123456789, inf,  std::nan("")};
    struct shape {
        std::size_t rows;
        std::size_t columns;
    };
    // The 4 x 2 shape has eight cells and so takes in all eight values; the smaller ones stop
    // before inf and NaN, which are the last two.
    for (const shape extents : {shape{1, 1}, shape{3, 2}, shape{2, 3}, shape{4, 2}}) {
        double_matrix written = filled_matrix(extents.rows, extents.columns, values);
        // Copied before the first write, because the writer takes its matrix by non-const
        // reference.
        double_matrix expected = written;
        for (double_vector& row : expected) {
            for (double& cell : row) cell = as_written(cell);
        }
        for (const output_mode mode : every_mode) {
            SCOPED_TRACE(testing::Message() << extents.rows << " x " << extents.columns
                                            << " in mode " << static_cast<int>(mode));
            const std::string name = path("matrix");
            print_double_matrix_to_file(written, name.c_str(), mode);
            expect_same_matrix(read_double_matrix_from_file(name.c_str(), mode), expected);
        }
    }
}

TEST_F(MatrixReader, ReadsBackSeededRandomMatrices) {
    // A fixed seed repeats the same matrices with a given standard library, and the trace shows it
    // when a round fails.
    const unsigned seed = 20240611;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> extent(1, 9);
    // The range runs past both ends of the normal doubles: 10^-320 is subnormal, and a mantissa of
    // 2 or more at 10^308 overflows to infinity, so such cells are covered as well.
    std::uniform_int_distribution<int> exponent(-320, 308);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    for (int round = 0; round < 20; ++round) {
        const auto rows = static_cast<std::size_t>(extent(generator));
        const auto columns = static_cast<std::size_t>(extent(generator));
        double_matrix written(rows, double_vector(columns));
        double_matrix expected = written;
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < columns; ++j) {
                written[i][j] = mantissa(generator) * std::pow(10.0, exponent(generator));
                expected[i][j] = as_written(written[i][j]);
            }
        }
        // Twenty rounds over five modes give each mode four random matrices.
        const output_mode mode = every_mode[round % 5];
        SCOPED_TRACE(testing::Message()
                     << "round " << round << ", mode " << static_cast<int>(mode));
        const std::string name = path("matrix");
        print_double_matrix_to_file(written, name.c_str(), mode);
        expect_same_matrix(read_double_matrix_from_file(name.c_str(), mode), expected);
    }
}

struct reading_case {
    const char* name;
    output_mode mode;
    // A view, not a copy: the bytes must outlive the case. Literals do, and strings built at run
    // time need a named variable that lives as long as the loop.
    std::string_view bytes;
    double_matrix expected;
};

// The 2 x 2 matrix with row 0 = (1.5, 2) and row 1 = (3, 4), as written in each mode.
constexpr std::string_view example_mode0 = "0\t0\t1.5\n1\t0\t3\n0\t1\t2\n1\t1\t4\n";
// Column 0 comes first, from top to bottom, then an empty line, then column 1. There is no empty
// line after the last block.
constexpr std::string_view example_mode1 = "1.5\n3\n\n2\n4\n";
constexpr std::string_view example_mode2 = "0\t0\t1.5\n1\t0\t3\n\n0\t1\t2\n1\t1\t4\n";
// The third line of each block is the closing row, and the third block is the closing column, so
// the 2 x 2 matrix stands in the file as 3 x 3.
constexpr std::string_view example_mode3 = "1.5\n3\n0\n\n2\n4\n0\n\n0\n0\n0\n";
constexpr std::string_view example_mode4 =
    "0\t0\t1.5\n1\t0\t3\n2\t0\t0\n\n0\t1\t2\n1\t1\t4\n2\t1\t0\n\n0\t2\t0\n1\t2\t0\n2\t2\t0\n";

// A mode outside the enumeration is no error for a file that opens: the result has no rows.
// Reading the mode 4 file in mode 0 shows that the closing zeros are ordinary cells unless the
// mode says to drop them.
TEST_F(MatrixReader, ReadsTheExampleFilesOfEveryMode) {
    const double_matrix example = {{1.5, 2}, {3, 4}};
    for (const reading_case& c : std::vector<reading_case>{
             {"mode 0", indexed_lines, example_mode0, example},
             {"mode 1", bare_blocks, example_mode1, example},
             {"mode 2", indexed_blocks, example_mode2, example},
             {"mode 3", bare_blocks_with_closing_zeros, example_mode3, example},
             {"mode 4", indexed_blocks_with_closing_zeros, example_mode4, example},
             {"mode 4 file read in mode 0 keeps the closing row and column",
              indexed_lines,
              example_mode4,
              {{1.5, 2, 0}, {3, 4, 0}, {0, 0, 0}}},
             {"mode 5 gives no rows", static_cast<output_mode>(5), example_mode0, {}},
             {"mode -1 gives no rows", static_cast<output_mode>(-1), example_mode1, {}},
         }) {
        SCOPED_TRACE(c.name);
        expect_same_matrix(read_bytes(c.bytes, c.mode), c.expected);
    }
}

TEST_F(MatrixReader, IndexedModesPlaceEveryTripleAndSkipOtherLines) {
    // The triple follows 100000 blanks on the same line, so a reader that cut long lines into
    // pieces would still have to find it. Both strings are named because the cases hold only views
    // of them.
    const std::string long_blank_prefix = std::string(100000, ' ') + "1 0 3\n";
    const std::string long_text_line = std::string(5000, 'x') + "\n1 0 4\n";
    // The extents are the largest indices plus one, so "2 1 5" gives 3 x 2 cells, and those
    // without a triple stay 0. Among the large indices, 4294967296 would wrap to 0 in 32 bits and
    // overwrite cell (0, 0) with 5, and 18446744073709551617 would wrap to 1 in 64 bits and add a
    // column. The NUL case needs the sv suffix, since a plain literal would end at its first NUL
    // when turned into a view.
    for (const reading_case& c : std::vector<reading_case>{
             {"header line",
              indexed_lines,
              "row column value\n0 0 1\n2 1 5\n",
              {{1, 0}, {0, 0}, {0, 5}}},
             {"triples in any order", indexed_lines, "2 1 5\n0 0 1\n", {{1, 0}, {0, 0}, {0, 5}}},
             {"later value wins", indexed_lines, "0 0 1\n1 0 2\n0 0 7\n", {{7}, {2}}},
             {"two numbers and decimal-point indices skipped",
              indexed_lines,
              "0 0 1\n1 1\n1.0 2 3\n",
              {{1}}},
             {"text after the third number",
              indexed_lines,
              "1 2 3.5 and more words\n",
              {{0, 0, 0}, {0, 0, 3.5}}},
             {"signs and any white space, none needed before a sign",
              indexed_blocks,
              "\t+1 \t -0\t  +2e0\n0-0 5\n",
              {{5}, {2}}},
             {"negative indices skipped", indexed_lines, "-1 0 5\n0 -2 5\n0 0 1\n", {{1}}},
             {"indices beyond the int range skipped",
              indexed_lines,
              "0 0 1\n2147483648 0 5\n4294967296 0 5\n0 18446744073709551617 5\n"
              "99999999999999999999999 0 5\n",
              {{1}}},
             {"last line without a line feed is used", indexed_lines, "0 0 1\n1 0 2", {{1}, {2}}},
             {"line feeds preceded by returns",
              indexed_blocks_with_closing_zeros,
              "0 0 1\r\n1 0 2\r\n\r\n0 1 3\r\n1 1 4\r\n",
              {{1}}},
             {"a NUL byte ends what a line says",
              indexed_lines,
              "0 0 1\0 9 9 9\n\0 1 0 9\n1\0 0 9\n"sv,
              {{1}}},
             {"long lines are read whole", indexed_lines, long_blank_prefix, {{0}, {3}}},
             {"a long non-triple line is one line", indexed_lines, long_text_line, {{0}, {4}}},
             {"no triple at all", indexed_lines, "header\n\n1 2\nwords 0 0 1\n", {}},
             {"empty file", indexed_blocks, "", {}},
             {"mode 4 keeps all but the closing row and column",
              indexed_blocks_with_closing_zeros,
              "0 0 1\n3 2 9\n",
              {{1, 0}, {0, 0}, {0, 0}}},
             {"mode 4 with a single cell gives no rows",
              indexed_blocks_with_closing_zeros,
              "0 0 7\n",
              {}},
             {"mode 4 without a triple gives no rows",
              indexed_blocks_with_closing_zeros,
              "\n\n",
              {}},
         }) {
        SCOPED_TRACE(c.name);
        expect_same_matrix(read_bytes(c.bytes, c.mode), c.expected);
    }
}

TEST_F(MatrixReader, BareModesStartTheNextColumnAtEveryNonNumberLine) {
    // A number goes to the next row of the current column; another line moves on to the next
    // column and back to row 0. A column comes into being only when a number lands in it or beyond
    // it, so empty lines at the end add nothing. In mode 3, "1\n2\n" is first 2 x 1; dropping the
    // last column leaves two empty rows, and dropping the last row leaves one, which is not the
    // same as no rows.
    for (const reading_case& c : std::vector<reading_case>{
             {"two blocks", bare_blocks, "1\n2\n\n3\n4\n", {{1, 3}, {2, 4}}},
             {"two empty lines leave a column of zeros",
              bare_blocks,
              "1\n2\n\n\n3\n4\n",
              {{1, 0, 3}, {2, 0, 4}}},
             {"empty first line leaves column 0 zero", bare_blocks, "\n1\n2\n", {{0, 1}, {0, 2}}},
             {"empty lines at the end change nothing", bare_blocks, "1\n2\n\n\n\n", {{1}, {2}}},
             {"short block leaves zeros at the bottom",
              bare_blocks,
              "1\n2\n\n3\n",
              {{1, 3}, {2, 0}}},
             {"blank and text lines end a block; text after a number is ignored",
              bare_blocks,
              "1 abc\n \t \n2\nx 5\n3\n",
              {{1, 2, 3}}},
             {"line feeds preceded by returns",
              bare_blocks,
              "1\r\n2\r\n\r\n3\r\n4\r\n",
              {{1, 3}, {2, 4}}},
             {"last line without a line feed is used", bare_blocks, "1\n2", {{1}, {2}}},
             {"inf, nan and hex numbers",
              bare_blocks,
              "inf\n-nan\n0x1p3\n",
              {{std::numeric_limits<double>::infinity()}, {std::nan("")}, {8}}},
             {"empty file", bare_blocks, "", {}},
             {"mode 3 drops the closing row and column",
              bare_blocks_with_closing_zeros,
              "1\n2\n9\n\n3\n4\n9\n\n9\n",
              {{1, 3}, {2, 4}}},
             {"mode 3 drops the last cell of every row, then the last row",
              bare_blocks_with_closing_zeros,
              "1\n2\n",
              {{}}},
             {"mode 3 with a single cell gives no rows", bare_blocks_with_closing_zeros, "5\n", {}},
             {"mode 3 without a number gives no rows",
              bare_blocks_with_closing_zeros,
              "\n\nabc\n",
              {}},
         }) {
        SCOPED_TRACE(c.name);
        expect_same_matrix(read_bytes(c.bytes, c.mode), c.expected);
    }
}

// Near-numbers: a sign or two, a few digits, a decimal point, an exponent, the words and the hex
// form "%lf" knows, or stray text.
std::string random_number_text(std::mt19937& generator) {
    // The returned view stays valid after the vector of choices is gone, because it refers to a
    // string literal. Repeating an entry makes it more likely.
    const auto pick = [&generator](const std::vector<std::string_view>& choices) {
        return choices[std::uniform_int_distribution<std::size_t>(0,
                                                                  choices.size() - 1)(generator)];
    };
    // Five of the nine prefixes and six of the twelve suffixes below are empty, so plain numbers
    // remain frequent enough for complete triples to turn up. A suffix of "-1" can make one field
    // supply two numbers: "12-1" scans as 12 and then -1.
    std::string text(pick({"", "", "", "", "", "+", "-", "+-", "."}));
    text += pick({"0", "7", "12", "305", "0", "7", "12", "305", "", "inf", "nan", "0x1p", "x"});
    text += pick({"", "", "", "", "", "", ".", ".5", "e", "e-3", "E+2", "-1"});
    return text;
}

// The index scanning is done by hand so that out-of-range indices are caught; on lines whose
// indices cannot overflow it must agree with "%d %d %lf" exactly.
TEST_F(MatrixReader, TripleLinesAgreeWithTheScanningFormat) {
    const unsigned seed = 77031;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 generator(seed);
    // An empty separator lets neighbouring fields run together, and "a" breaks the scan. A line
    // feed must not be added: sscanf would skip it as white space, while the reader would see two
    // lines.
    const std::vector<std::string_view> separators = {" ",    " ",  " ",  "", "\t",
                                                      " \t ", "\r", "\v", "a"};
    std::uniform_int_distribution<std::size_t> separator(0, separators.size() - 1);
    for (int round = 0; round < 3000; ++round) {
        std::string line;
        for (int field = 0; field < 3; ++field) {
            line += separators[separator(generator)];
            line += random_number_text(generator);
        }
        line += separators[separator(generator)];

        int row = 0;
        int column = 0;
        double value = 0.0;
        double_matrix expected;
        // Stays without rows unless all three conversions succeed and neither index is negative,
        // the lines the reader has to skip. Row 2 and column 1 give 3 x 2 cells, with the value in
        // the last one and zeros elsewhere.
        if (std::sscanf(line.c_str(), "%d %d %lf", &row, &column, &value) == 3 && row >= 0 &&
            column >= 0) {
            expected.assign(static_cast<std::size_t>(row) + 1,
                            double_vector(static_cast<std::size_t>(column) + 1, 0.0));
            expected[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] = value;
        }
        SCOPED_TRACE(testing::Message() << "round " << round << ", line \"" << line << "\"");
        expect_same_matrix(read_bytes(line + "\n", indexed_lines), expected);
        // Stops at the first line that disagrees; its text is in the trace, and up to 3000 rounds
        // of further failures would bury it.
        if (HasFailure()) return;
    }
}

// The white space the reader skips is that of the classic locale, the one "%d" and "%lf" skip.
TEST(ScanSpace, IsTheWhiteSpaceOfTheClassicLocale) {
    // The counter is an int because a char can never exceed CHAR_MAX, so a char loop would not
    // end. The limits cover signed and unsigned char alike.
    for (int c = CHAR_MIN; c <= CHAR_MAX; ++c) {
        const char character = static_cast<char>(c);
        // The overload with a locale takes a char as it is; the one-argument form must not be
        // given negative values other than EOF.
        EXPECT_EQ(is_scan_space(character), std::isspace(character, std::locale::classic()))
            << "character " << c;
    }
}

// Reads as a caller of the reporting reader would: the call must throw, and a matrix_file_error.
matrix_file_error error_of_reading(const std::string& name, output_mode mode) {
    try {
        // The matrix is of no interest here. An exception of another type is not caught, and
        // GoogleTest reports it as a failure of the test.
        read_double_matrix_or_throw(name.c_str(), mode);
    } catch (const matrix_file_error& error) {
        return error;
    }
    ADD_FAILURE() << "no error for " << name;
    // Reached only after the failure is recorded; it gives the caller something to compare, so
    // that the remaining cases still run.
    return {matrix_file_error::cause::cannot_open, "", ""};
}

void expect_error(const matrix_file_error& error, matrix_file_error::cause what_failed,
                  const std::string& name, const std::string& reason) {
    // Any cause other than cannot_open is expected to say "unable to read", so this helper fits
    // the reader's two causes and not cannot_write.
    const bool cannot_open = what_failed == matrix_file_error::cause::cannot_open;
    EXPECT_EQ(error.what_failed(), what_failed);
    EXPECT_EQ(error.path(), name);
    EXPECT_EQ(error.reason(), reason);
    // The full message is cause, path and reason joined, for example "unable to open NAME: Is a
    // directory".
    EXPECT_EQ(std::string(error.what()),
              (cannot_open ? "unable to open " : "unable to read ") + name + ": " + reason);
}

TEST_F(MatrixReader, NamesThatCannotBeOpenedAreReportedToTheCaller) {
    // The parent directory does not exist either, so the name cannot be opened whatever the user's
    // rights.
    const std::string missing = path("no such directory/matrix");
    const std::string directory = directory_.string();
    struct unopenable_case {
        std::string name;
        output_mode mode;
        const char* reason;
    };
    // On Linux a directory can be opened for reading and fails only when it is read; it still has
    // to be reported as cannot_open. The reasons are the system's own message texts.
    for (const unopenable_case& c : std::vector<unopenable_case>{
             {missing, indexed_blocks_with_closing_zeros, "No such file or directory"},
             // The open comes first, whatever the mode.
             {missing, static_cast<output_mode>(9), "No such file or directory"},
             {directory, indexed_lines, "Is a directory"},
         }) {
        SCOPED_TRACE(c.name);
        expect_error(error_of_reading(c.name, c.mode), matrix_file_error::cause::cannot_open,
                     c.name, c.reason);
    }
}

TEST_F(MatrixReaderDeathTest, NamesThatCannotBeOpenedEndTheProcess) {
    const std::string missing = path("no such directory/matrix");
    // The call runs in a child process, so its exit leaves the test running. Eq compares all of
    // the child's standard error: for a failed open the line ends after the name, without the
    // reason that the thrown error carries.
    EXPECT_EXIT(read_double_matrix_from_file(missing.c_str(), indexed_blocks_with_closing_zeros),
                testing::ExitedWithCode(1), testing::Eq("Error: unable to open " + missing + "\n"));
    // The open comes first, whatever the mode.
    EXPECT_EXIT(read_double_matrix_from_file(missing.c_str(), static_cast<output_mode>(9)),
                testing::ExitedWithCode(1), testing::Eq("Error: unable to open " + missing + "\n"));
    const std::string directory = directory_.string();
    EXPECT_EXIT(read_double_matrix_from_file(directory.c_str(), indexed_lines),
                testing::ExitedWithCode(1),
                testing::Eq("Error: unable to open " + directory + "\n"));
}

// Files that would make a reader without bounds take all the memory or read forever: each is
// either one of the system's (path) or written from bytes.
struct bad_file {
    const char* name;
    // Empty means that the test writes bytes to a file of its own; otherwise the file is read as
    // it stands and bytes is not used.
    std::string path;
    std::string bytes;
    output_mode mode;
    // The reason alone, without prefix and name, since the throwing test and the exiting test each
    // put their own text around it.
    std::string reason;
};

std::vector<bad_file> bad_files() {
    // 29999 empty lines, then 30000 number lines: the lines ask for 30000 x 30000 cells.
    const std::string square = std::string(29999, '\n') + [] {
        // The empty lines move on to column 29999, so each number line asks for one more row of
        // 30000 cells. 34 rows are 1020000 cells and still allowed; the 35th makes 1050000, more
        // than 1048576, hence the refusal at row 34. The file has 29999 + 2 * 30000 = 89999 bytes.
        std::string lines;
        for (int k = 0; k < 30000; ++k) lines += "1\n";
        return lines;
    }();
    const std::string line_of_the_bound = std::string(matrix_line_bytes_at_most, 'x');
    // The largest int is a valid index, but the extent it asks for is 2147483648, which an int
    // cannot hold, so the message shows that the count is made in a wider type. /dev/zero never
    // ends and has no line feed, so only the bound on a line stops the read; /proc/self/mem opens,
    // but reading it from address 0 fails.
    return {
        {"a row index asks for 2^31 rows", "", "2147483647 0 1\n",
         indexed_blocks_with_closing_zeros,
         "the value at row 2147483647, column 0 makes the matrix 2147483648 x 1 cells, more "
         "than the 1048576 a file of 15 bytes may describe"},
        {"a column index asks for 2^31 columns", "", "0 0 1\n0 2147483647 2\n", indexed_lines,
         "the value at row 0, column 2147483647 makes the matrix 1 x 2147483648 cells, more "
         "than the 1048576 a file of 21 bytes may describe"},
        {"90 KB of bare lines ask for 30000 x 30000 cells", "", square, bare_blocks,
         "the value at row 34, column 29999 makes the matrix 35 x 30000 cells, more than the "
         "1048576 a file of 89999 bytes may describe"},
        {"a line longer than the bound", "",
         "0 0 1\n" + line_of_the_bound + "\n" + line_of_the_bound + "x\n", indexed_lines,
         "line 3 is longer than 1048576 bytes"},
        {"endless bytes without a line feed", "/dev/zero", "", bare_blocks,
         "line 1 is longer than 1048576 bytes"},
        {"a read that fails", "/proc/self/mem", "", indexed_lines,
         "a read failed: Input/output error"},
    };
}

TEST_F(MatrixReader, FilesBeyondTheBoundsAreReportedToTheCaller) {
    for (const bad_file& c : bad_files()) {
        SCOPED_TRACE(c.name);
        const std::string name = c.path.empty() ? path("input") : c.path;
        // Written only for cases without a path, so that the system's files are never written to.
        if (c.path.empty()) testing_support::write_file_bytes(name, c.bytes);
        expect_error(error_of_reading(name, c.mode), matrix_file_error::cause::cannot_read, name,
                     c.reason);
    }
}

TEST_F(MatrixReaderDeathTest, FilesBeyondTheBoundsEndTheProcessWithTheReason) {
    for (const bad_file& c : bad_files()) {
        SCOPED_TRACE(c.name);
        const std::string name = c.path.empty() ? path("input") : c.path;
        if (c.path.empty()) testing_support::write_file_bytes(name, c.bytes);
        // Unlike a failed open, a failed read ends its line with the reason, the same text that
        // the throwing reader puts into its error.
        EXPECT_EXIT(read_double_matrix_from_file(name.c_str(), c.mode), testing::ExitedWithCode(1),
                    testing::Eq("Error: unable to read " + name + ": " + c.reason + "\n"));
    }
}

// One cell per byte of a regular file, wherever in the file the bytes are; beyond the cells that
// are always allowed, and never beyond the absolute bound, which a sparse file of 1 GiB shows
// without taking the disk space.
TEST_F(MatrixReader, CellsUpToOnePerByteOfTheFile) {
    const std::string triple = "1024 1023 1\n";  // 1025 x 1024 cells
    // Empty lines add bytes but no cells in an indexed mode. Together with the triple's 12 bytes
    // the file has 1049600 bytes, exactly one for each of its 1025 x 1024 cells.
    const std::string padding(std::size_t{1025} * 1024 - triple.size(), '\n');
    struct bound_case {
        const char* name;
        std::string bytes;
        std::uintmax_t sparse_size;  // 0: the file is the bytes alone
        std::string refusal;         // empty: the file is read
    };
    // 1024 x 1024 is 1048576, the number allowed for a file of any size. One row more needs
    // 1049600 bytes, so 1049599 are refused, and the padding counts the same before and after the
    // triple. 16385 x 16385 is 268468225 cells: a file of 2^30 bytes would cover them at one per
    // byte, so it is the absolute bound of 268435456 that refuses them.
    for (const bound_case& c : std::vector<bound_case>{
             {"the cells always allowed", "1023 1023 1\n", 0, ""},
             {"one row more", triple, 0,
              "the value at row 1024, column 1023 makes the matrix 1025 x 1024 cells, more than "
              "the 1048576 a file of 12 bytes may describe"},
             {"padded after the triple to one byte per cell", triple + padding, 0, ""},
             {"padded before the triple to one byte per cell", padding + triple, 0, ""},
             {"one byte short", triple + padding.substr(1), 0,
              "the value at row 1024, column 1023 makes the matrix 1025 x 1024 cells, more than "
              "the 1049599 a file of 1049599 bytes may describe"},
             {"beyond the absolute bound", "16384 16384 1\n", std::uintmax_t{1} << 30,
              "the value at row 16384, column 16384 makes the matrix 16385 x 16385 cells, more "
              "than the 268435456 a matrix file may describe"},
         }) {
        SCOPED_TRACE(c.name);
        const std::string name = path("input");
        testing_support::write_file_bytes(name, c.bytes);
        // Lengthening adds zero bytes after the triple, without a line feed. The triple has to be
        // refused as soon as its line is read, before that tail is reached.
        if (c.sparse_size != 0) std::filesystem::resize_file(name, c.sparse_size);
        if (!c.refusal.empty()) {
            expect_error(error_of_reading(name, indexed_lines),
                         matrix_file_error::cause::cannot_read, name, c.refusal);
            continue;
        }
        // The one triple is the corner cell, so the extents are its indices plus one.
        const double_matrix matrix = read_double_matrix_or_throw(name.c_str(), indexed_lines);
        // Calling back() on an empty matrix is undefined, so the test has to stop here if there
        // are no rows.
        ASSERT_FALSE(matrix.empty());
        EXPECT_EQ(matrix.back().back(), 1.0);
    }
}

// A pipe has no size beforehand: its cells are backed by the bytes that came before them.
TEST_F(MatrixReader, CellsOfAPipeAreBackedByTheBytesReadBefore) {
    const std::string name = path("pipe");
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    const std::size_t wide = std::size_t{1025} * 1024;
    const std::string triple = "1024 1023 1\n";
    // The padding is 1049588 bytes, 12 short of one per cell, so in the first round the bytes of
    // the triple's own line have to count too. In the second round hardly anything precedes the
    // triple, and the 1048576 cells always allowed are too few.
    const std::string padding(wide - triple.size(), '\n');
    for (const bool triple_last : {true, false}) {
        SCOPED_TRACE(triple_last ? "padding, then the triple" : "the triple, then padding");
        // The writer may find the pipe closed by a reader that has stopped; that must end the
        // write, not the test process.
        std::thread writer([&] {
            // Opening a pipe for writing waits until a reader opens it, and the reader waits for a
            // writer, so the two ends need separate threads.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            // The mask applies to this thread alone. With the signal blocked, a write to a pipe
            // without a reader returns -1 and the loop below ends.
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            const int descriptor = open(name.c_str(), O_WRONLY);
            const std::string bytes = triple_last ? padding + triple : triple + padding;
            std::size_t done = 0;
            while (descriptor >= 0 && done < bytes.size()) {
                // A pipe may take fewer bytes than it is offered, so each write goes on from where
                // the last one stopped.
                const ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
                if (written <= 0) break;
                done += static_cast<std::size_t>(written);
            }
            // The reader sees the end of the file only once the writing end is closed; without
            // this the first round would wait forever.
            if (descriptor >= 0) close(descriptor);
        });
        if (triple_last) {
            EXPECT_EQ(read_double_matrix_or_throw(name.c_str(), indexed_lines).size(), 1025u);
        } else {
            EXPECT_THROW(read_double_matrix_or_throw(name.c_str(), indexed_lines),
                         matrix_file_error);
        }
        // Ends the round before the next one starts: the thread uses this round's variables by
        // reference, both rounds share the one pipe, and destroying a std::thread that is still
        // joinable ends the process.
        writer.join();
    }
}

}  // namespace
}  // namespace dislocorr
