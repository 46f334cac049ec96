/*
 * Checks the vector file's text and the result returned for writes that succeed or fail, using
 * files in a temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "matrixio/matrixio.hpp"
#include "process_runner.hpp"

namespace dislocorr {
namespace {

// The temporary directory is declared before the reference to its path, which is initialised from
// it.
class VectorWriter : public testing::Test {
  protected:
    std::string path(const char* name) const { return (directory_ / name).string(); }

    const testing_support::temporary_directory work_;
    const std::filesystem::path& directory_ = work_.path();
};

TEST_F(VectorWriter, WritesIndexTabValueLines) {
    const std::string name = path("vector");
    // Exponents below -4 or from 6 upwards switch to scientific notation with at least two
    // exponent digits: 1e-5 becomes 1e-05 and 1.5e6 becomes 1.5e+06.
    ASSERT_TRUE(print_double_vector_to_file({0.5, -1, 1e-5, 1.5e6}, name.c_str()));
    EXPECT_EQ(testing_support::read_file_bytes(name), "0\t0.5\n1\t-1\n2\t1e-05\n3\t1.5e+06\n");

    // Indices past 9 take more digits; the value keeps six significant digits.
    ASSERT_TRUE(print_double_vector_to_file(double_vector(11, 1.0 / 3), name.c_str()));
    const std::string text = testing_support::read_file_bytes(name);
    // Eleven elements end at index 10; taking everything from its last occurrence also shows that
    // no text follows that line.
    EXPECT_EQ(text.substr(text.rfind("10\t")), "10\t0.333333\n");
}

TEST_F(VectorWriter, EmptyVectorEmptiesAnExistingFile) {
    const std::string name = path("vector");
    std::ofstream(name) << "old contents\n";
    // Opening for writing already empties the file, and writing zero bytes counts as complete, so
    // the result is true.
    ASSERT_TRUE(print_double_vector_to_file({}, name.c_str()));
    EXPECT_TRUE(std::filesystem::exists(name));
    EXPECT_EQ(testing_support::read_file_bytes(name), "");
}

TEST_F(VectorWriter, FailuresAreReturnedSilently) {
    const std::string missing = path("no such directory/vector");
    const std::string directory = directory_.string();
    struct failing_case {
        const char* name;
        std::string file_name;
    };
    for (const failing_case& c :
         {failing_case{"missing directory", missing}, failing_case{"directory", directory},
          failing_case{"full device", "/dev/full"}}) {
        SCOPED_TRACE(c.name);
        if (c.file_name == "/dev/full" && !std::filesystem::exists(c.file_name)) continue;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(print_double_vector_to_file({1, 2, 3}, c.file_name.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace dislocorr
