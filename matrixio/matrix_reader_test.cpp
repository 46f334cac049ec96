#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/number_format.hpp"
#include "common/scan_space.hpp"
#include "matrixio/matrixio.hpp"
#include "process_runner.hpp"

namespace dislocorr {
namespace {

using namespace std::string_view_literals;
using enum output_mode;

constexpr output_mode every_mode[] = {indexed_lines, bare_blocks, indexed_blocks,
                                      bare_blocks_with_closing_zeros,
                                      indexed_blocks_with_closing_zeros};

// Every test works in a fresh directory of its own, so tests may run in parallel.
class MatrixReader : public testing::Test {
  protected:
    std::string path(std::string_view name) const { return (directory_ / name).string(); }

    double_matrix read_bytes(std::string_view bytes, output_mode mode) const {
        const std::string name = path("input");
        std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
        return read_double_matrix_from_file(name.c_str(), mode);
    }

    const testing_support::temporary_directory work_;
    const std::filesystem::path& directory_ = work_.path();
};

using MatrixReaderDeathTest = MatrixReader;

bool same_value(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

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
    return std::strtod(format_number(value).c_str(), nullptr);
}

double_matrix filled_matrix(std::size_t rows, std::size_t columns,
                            const std::vector<double>& values) {
    double_matrix matrix(rows, double_vector(columns));
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < columns; ++j)
            matrix[i][j] = values[(j * rows + i) % values.size()];
    }
    return matrix;
}

TEST_F(MatrixReader, ReadsBackWhatTheWriterWroteInEveryMode) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> values = {1.0 / 3,  -1.5e6,    1e-5, -0.0001,
                                        2.5e-300, 123456789, inf,  std::nan("")};
    struct shape {
        std::size_t rows;
        std::size_t columns;
    };
    for (const shape extents : {shape{1, 1}, shape{3, 2}, shape{2, 3}, shape{4, 2}}) {
        double_matrix written = filled_matrix(extents.rows, extents.columns, values);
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
    const unsigned seed = 20240611;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> extent(1, 9);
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
    std::string_view bytes;
    double_matrix expected;
};

// The 2 x 2 matrix with row 0 = (1.5, 2) and row 1 = (3, 4), as written in each mode.
constexpr std::string_view example_mode0 = "0\t0\t1.5\n1\t0\t3\n0\t1\t2\n1\t1\t4\n";
constexpr std::string_view example_mode1 = "1.5\n3\n\n2\n4\n";
constexpr std::string_view example_mode2 = "0\t0\t1.5\n1\t0\t3\n\n0\t1\t2\n1\t1\t4\n";
constexpr std::string_view example_mode3 = "1.5\n3\n0\n\n2\n4\n0\n\n0\n0\n0\n";
constexpr std::string_view example_mode4 =
    "0\t0\t1.5\n1\t0\t3\n2\t0\t0\n\n0\t1\t2\n1\t1\t4\n2\t1\t0\n\n0\t2\t0\n1\t2\t0\n2\t2\t0\n";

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
    const std::string long_blank_prefix = std::string(100000, ' ') + "1 0 3\n";
    const std::string long_text_line = std::string(5000, 'x') + "\n1 0 4\n";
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
    const auto pick = [&generator](const std::vector<std::string_view>& choices) {
        return choices[std::uniform_int_distribution<std::size_t>(0,
                                                                  choices.size() - 1)(generator)];
    };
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
        if (std::sscanf(line.c_str(), "%d %d %lf", &row, &column, &value) == 3 && row >= 0 &&
            column >= 0) {
            expected.assign(static_cast<std::size_t>(row) + 1,
                            double_vector(static_cast<std::size_t>(column) + 1, 0.0));
            expected[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] = value;
        }
        SCOPED_TRACE(testing::Message() << "round " << round << ", line \"" << line << "\"");
        expect_same_matrix(read_bytes(line + "\n", indexed_lines), expected);
        if (HasFailure()) return;
    }
}

// The white space the reader skips is that of the classic locale, the one "%d" and "%lf" skip.
TEST(ScanSpace, IsTheWhiteSpaceOfTheClassicLocale) {
    for (int c = CHAR_MIN; c <= CHAR_MAX; ++c) {
        const char character = static_cast<char>(c);
        EXPECT_EQ(is_scan_space(character), std::isspace(character, std::locale::classic()))
            << "character " << c;
    }
}

TEST_F(MatrixReaderDeathTest, NamesThatCannotBeOpenedEndTheProcess) {
    const std::string missing = path("no such directory/matrix");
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

}  // namespace
}  // namespace dislocorr
