/*
 * Pins the bytes of matrix files in each layout and the outcome of writes that cannot succeed.
 * Fixture tests go through real files in a temporary directory: a matrix is written and the file's
 * bytes are read back for comparison. The MatrixText tests compare strings in memory and need no
 * directory. Failures are provoked with a missing directory, a directory in place of a file,
 * /dev/full and an armed allocation failure. The printing form then runs in a child process, since
 * it ends the process it runs in, while the reporting form's exception is caught in the test
 * itself.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/failure_seam.hpp"
#include "matrixio/matrix_text.hpp"
#include "matrixio/matrixio.hpp"
#include "process_runner.hpp"

namespace dislocorr {
namespace {

namespace fs = std::filesystem;
using enum output_mode;

class MatrixWriter : public ::testing::Test {
  protected:
    // Takes the matrix by value because the printing form wants a modifiable one; callers can so
    // pass braced literals and keep their own matrix untouched. Repeated calls in one test reuse
    // the file "m", so each relies on the earlier content being replaced.
    std::string written(double_matrix matrix, output_mode mode) {
        const std::string name = (directory_ / "m").string();
        print_double_matrix_to_file(matrix, name.c_str(), mode);
        return testing_support::read_file_bytes(name);
    }
    // Must stay declared before directory_, whose initialiser calls work_.path(): members are
    // initialised in declaration order.
    const testing_support::temporary_directory work_;
    const std::filesystem::path& directory_ = work_.path();
};

// Files and documents name the layouts by their numbers, so each enumerator must keep its own:
// the number converts to the enumerator and back, and gives that layout.
TEST_F(MatrixWriter, EveryModeOfATwoByTwoMatrix) {
    const double_matrix m = {{1.5, 2}, {3, 4}};
    struct mode_case {
        int number;
        output_mode mode;
        const char* text;
    };
    // The closing modes turn two rows and two columns into three of each: in mode 4 every block
    // gains a line for row 2, and a last block for column 2 holds only zeros. Numbers just outside
    // the range, 5 and -1, give an empty file.
    const mode_case cases[] = {
        {0, indexed_lines, "0\t0\t1.5\n1\t0\t3\n0\t1\t2\n1\t1\t4\n"},
        {1, bare_blocks, "1.5\n3\n\n2\n4\n"},
        {2, indexed_blocks, "0\t0\t1.5\n1\t0\t3\n\n0\t1\t2\n1\t1\t4\n"},
        {3, bare_blocks_with_closing_zeros, "1.5\n3\n0\n\n2\n4\n0\n\n0\n0\n0\n"},
        {4, indexed_blocks_with_closing_zeros,
         "0\t0\t1.5\n1\t0\t3\n2\t0\t0\n\n0\t1\t2\n1\t1\t4\n2\t1\t0\n\n0\t2\t0\n1\t2\t0\n2\t2\t0\n"},
        {5, static_cast<output_mode>(5), ""},
        {-1, static_cast<output_mode>(-1), ""},
    };
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(static_cast<int>(c.mode), c.number);
        EXPECT_EQ(static_cast<output_mode>(c.number), c.mode);
        EXPECT_EQ(written(m, static_cast<output_mode>(c.number)), c.text);
    }
}

TEST_F(MatrixWriter, BlockSeparatorsOnlyBetweenBlocks) {
    // Matrices that are not square show a mix-up of rows and columns: three rows by two columns
    // give two blocks of three lines, the next case three blocks of two.
    EXPECT_EQ(written({{1, 2}, {3, 4}, {5, 6}}, indexed_blocks),
              "0\t0\t1\n1\t0\t3\n2\t0\t5\n\n0\t1\t2\n1\t1\t4\n2\t1\t6\n");
    EXPECT_EQ(written({{1, 2, 3}, {4, 5, 6}}, bare_blocks), "1\n4\n\n2\n5\n\n3\n6\n");
    EXPECT_EQ(written({{7}}, indexed_lines), "0\t0\t7\n");
    // Two rows without cells have no columns, so the closing row and column leave a single block
    // of three zeros, one line for each row and one for the closing row. Without closing zeros
    // there is nothing to write.
    EXPECT_EQ(written({{}, {}}, indexed_blocks_with_closing_zeros), "0\t0\t0\n1\t0\t0\n2\t0\t0\n");
    EXPECT_EQ(written({{}, {}}, indexed_blocks), "");
}

TEST(MatrixText, ColumnRangesJoinToTheWholeFile) {
    double_matrix m(5, double_vector(7));
    for (std::size_t i = 0; i < m.size(); ++i) {
        // The values run from -1 in steps of 0.1 up to 2.4, all different, so a cell that is lost,
        // repeated or out of place changes the text.
        for (std::size_t j = 0; j < m[i].size(); ++j)
            m[i][j] = 0.1 * static_cast<double>(i * 7 + j) - 1;
    }
    for (int number = -1; number <= 5; ++number) {
        SCOPED_TRACE(number);
        const output_mode mode = static_cast<output_mode>(number);
        const std::string whole = format_double_matrix(m, mode);
        const int columns = written_matrix_column_count(m, mode);
        EXPECT_EQ(columns, number == 3 || number == 4 ? 8 : (number >= 0 && number <= 2 ? 7 : 0));
        // Both ends are included, so one of the two ranges is empty at split 0 and at the last
        // split. At the splits between, the empty line separating two blocks must come from
        // exactly one of the halves.
        for (int split = 0; split <= columns; ++split) {
            EXPECT_EQ(format_double_matrix_columns(m, mode, 0, split) +
                          format_double_matrix_columns(m, mode, split, columns),
                      whole);
        }
    }
}

// Cells as long as or longer than the text is first sized for, and indices of several digits,
// make the text grow while it is written: the lines are still the indices, the value and the
// separators of each cell, in order.
TEST(MatrixText, LongCellsAndLongIndicesGrowTheText) {
    // Both values have six significant digits and print unchanged, one in 13 characters with an
    // exponent, the other in 11 without, as its exponent of -4 is the smallest still written in
    // plain notation.
    double_matrix m(1200, double_vector(3, -1.23457e-100));
    m[1199][2] = 0.000123457;
    for (const output_mode mode : {bare_blocks, indexed_blocks}) {
        std::string expected;
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 1200; ++i) {
                if (mode == indexed_blocks) {
                    expected += std::to_string(i) + '\t' + std::to_string(j) + '\t';
                }
                expected += i == 1199 && j == 2 ? "0.000123457\n" : "-1.23457e-100\n";
            }
            if (j != 2) expected += '\n';
        }
        EXPECT_EQ(format_double_matrix(m, mode), expected);
    }
}

TEST_F(MatrixWriter, ClosingModesLeaveTheCallersMatrixAsItWas) {
    double_matrix m = {{1, 2}, {3, 4}, {5, 6}};
    // The copy is compared as a whole, extents included, so a closing row or column left behind
    // would show. The matrix is rectangular because the closing modes may resize ragged rows to
    // the length of row 0.
    const double_matrix before = m;
    const std::string name = (directory_ / "m").string();
    print_double_matrix_to_file(m, name.c_str(), indexed_blocks_with_closing_zeros);
    EXPECT_EQ(m, before);
    print_double_matrix_to_file(m, name.c_str(), bare_blocks_with_closing_zeros);
    EXPECT_EQ(m, before);
}

TEST_F(MatrixWriter, ReplacesAnExistingFile) {
    // The temporary stream is closed at the end of this statement, so the old text is on disk
    // before the writer opens the file. Being longer than the new text, it would leave a tail if
    // the file were not emptied.
    std::ofstream(directory_ / "m") << "old content that is longer than the new one\n";
    EXPECT_EQ(written({{1}}, bare_blocks), "1\n");
}

TEST_F(MatrixWriter, UnopenableFileEndsTheProcess) {
    double_matrix m = {{1}};
    const std::string name = (directory_ / "no-such-dir" / "m").string();
    // The anchors make the pattern cover all of standard error, so further output would fail the
    // test too. The child shares the file system, which lets the check below see a file it had
    // created.
    EXPECT_EXIT(print_double_matrix_to_file(m, name.c_str(), indexed_blocks_with_closing_zeros),
                ::testing::ExitedWithCode(1), "^Error: unable to open " + name + "\n$");
    EXPECT_FALSE(fs::exists(name));
}

TEST_F(MatrixWriter, FullDiskEndsTheProcess) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    double_matrix m(50, double_vector(50, 1.0 / 3.0));
    const fs::path link = directory_ / "pp00";
    // The device opens normally and refuses the data, so the error concerns writing, not opening.
    // The message must carry the link's name as it was passed, not the device it leads to.
    fs::create_symlink("/dev/full", link);
    EXPECT_EXIT(print_double_matrix_to_file(m, link.c_str(), indexed_blocks_with_closing_zeros),
                ::testing::ExitedWithCode(1), "^Error: unable to write " + link.string() + "\n$");
}

// The reporting form writes the bytes of the specified one from a matrix it cannot change, the
// ragged rows of a matrix included (their missing cells are zeros).
TEST_F(MatrixWriter, ReportingFormWritesTheSameBytesFromConstData) {
    const std::string name = (directory_ / "m").string();
    const std::vector<double_matrix> matrices = {{{1.5, 2}, {3, 4}}, {{1, 2, 3}, {4}}, {{}, {}}};
    for (const double_matrix& m : matrices) {
        for (int number = -1; number <= 5; ++number) {
            SCOPED_TRACE("mode " + std::to_string(number) + ", " + std::to_string(m.size()) +
                         " rows");
            const output_mode mode = static_cast<output_mode>(number);
            write_double_matrix_or_throw(m, name.c_str(), mode);
            EXPECT_EQ(testing_support::read_file_bytes(name), written(m, mode));
        }
    }
}

// Returns a copy of the error so that callers can check it after the handler. Exceptions of other
// types pass through and fail the test. When nothing is thrown, the failure is recorded without
// leaving the function, which still has to return an error object.
matrix_file_error error_of_writing(const double_matrix& matrix, const std::string& name) {
    try {
        write_double_matrix_or_throw(matrix, name.c_str(), indexed_blocks_with_closing_zeros);
    } catch (const matrix_file_error& error) {
        return error;
    }
    ADD_FAILURE() << "no error for " << name;
    return {matrix_file_error::cause::cannot_open, "", ""};
}

// Every failure reaches the caller, named by its cause and the system's reason, with nothing
// printed; a file that could not be opened is not created.
TEST_F(MatrixWriter, ReportingFormThrowsWhatFailed) {
    const double_matrix m(50, double_vector(50, 1.0 / 3.0));
    const std::string missing = (directory_ / "no-such-dir" / "m").string();
    const std::string directory = directory_.string();
    const bool has_full = fs::exists("/dev/full");
    if (has_full) fs::create_symlink("/dev/full", directory_ / "pp00");
    const std::string full = (directory_ / "pp00").string();
    using cause = matrix_file_error::cause;
    struct failing_case {
        std::string name;
        cause what_failed;
        const char* lead;
        const char* reason;
    };
    std::vector<failing_case> cases = {
        {missing, cause::cannot_open, "unable to open ", "No such file or directory"},
        {directory, cause::cannot_open, "unable to open ", "Is a directory"},
    };
    if (has_full) {
        // The reasons are the system's texts for ENOENT, EISDIR and ENOSPC, compared literally.
        cases.push_back({full, cause::cannot_write, "unable to write ", "No space left on device"});
    }
    for (const failing_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only one capture of standard error can be active at a time, so each case ends its own
        // before the next begins.
        testing::internal::CaptureStderr();
        const matrix_file_error error = error_of_writing(m, c.name);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(error.what_failed(), c.what_failed);
        EXPECT_EQ(error.path(), c.name);
        EXPECT_EQ(error.reason(), c.reason);
        EXPECT_EQ(std::string(error.what()), c.lead + c.name + ": " + c.reason);
    }
    EXPECT_FALSE(fs::exists(missing));
    // The skip comes last so that the cases that need no device have already been checked.
    if (!has_full) GTEST_SKIP() << "no /dev/full here for the write failure";
}

// Memory that runs out for the text is a write failure of that file, which was already emptied,
// as the file is opened first.
TEST_F(MatrixWriter, ReportingFormTurnsMemoryThatRanOutIntoAWriteFailure) {
    const std::string name = (directory_ / "m").string();
    std::ofstream(name) << "old content\n";
    matrix_file_error error(matrix_file_error::cause::cannot_open, "", "");
    {
        // Lives only for this block: the checks below build strings and read the file, and must
        // run after it has been destroyed.
        const armed_failures failing(failure_site::allocation, 1, false);
        error = error_of_writing({{1, 2}, {3, 4}}, name);
    }
    EXPECT_EQ(error.what_failed(), matrix_file_error::cause::cannot_write);
    EXPECT_EQ(std::string(error.what()),
              "unable to write " + name + ": not enough memory for the text");
    EXPECT_EQ(testing_support::read_file_bytes(name), "");
}

}  // namespace
}  // namespace dislocorr
