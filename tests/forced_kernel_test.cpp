// A whole run gives the same bytes with whichever kernel the developer forces through the
// environment (the kernels are only faster or slower), and a name the run cannot take leaves it
// as it is.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "counting/pair_kernel.hpp"
#include "process_runner.hpp"

namespace dislocorr {
namespace {

namespace fs = std::filesystem;
using testing_support::first_difference;
using testing_support::process_result;
using testing_support::read_file_bytes;
using testing_support::run_process;
using testing_support::temporary_directory;
using testing_support::write_file_bytes;

TEST(ForcedKernel, EveryKernelNameGivesTheBytesOfTheRunWithoutOne) {
    const std::uint64_t seed = 606;
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    temporary_directory root;
    std::vector<std::string> arguments = {"--threads", "2", "1", "1", "64", "48"};
    for (int file = 0; file < 3; ++file) {
        std::string text;
        char line[64];
        for (int k = 0; k < 1500; ++k) {
            // The last file spreads over two boxes, so that its pairs need every clamp.
            const double spread = file == 2 ? 2.0 : 1.0;
            std::snprintf(line, sizeof line, "%.10g %.10g %d\n", spread * unit(engine),
                          spread * unit(engine), k % 3 == 0 ? -1 : 1);
            text += line;
        }
        const std::string name = "conf" + std::to_string(file) + ".txt";
        write_file_bytes(root.path() / name, text);
        arguments.push_back("../" + name);
    }
    int runs = 0;
    const auto run_with = [&](const char* value) {
        const fs::path directory = root.path() / ("run" + std::to_string(runs++));
        fs::create_directory(directory);
        if (value == nullptr) {
            unsetenv(kernel_variable);
        } else {
            setenv(kernel_variable, value, 1);
        }
        process_result streams = run_process(DISLOCORR_BINARY, "dislocorr", arguments, directory);
        unsetenv(kernel_variable);
        std::string files;
        // The symmetrised maps too: their rows follow the kernel of the run.
        for (const char* file :
             {"pp00", "pm00", "mm00", "pp_simmet00", "pm_simmet00", "mm_simmet00"}) {
            files += read_file_bytes(directory / file);
        }
        return std::pair{streams, files};
    };
    const auto [streams, files] = run_with(nullptr);
    ASSERT_EQ(streams.status, 0) << streams.err;
    // avx512 is ignored on a processor without it, as an unknown name is.
    for (const char* value : {"scalar", "avx2", "avx512", "AVX2", ""}) {
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << " " << kernel_variable << "='" << value << "'");
        const auto [forced_streams, forced_files] = run_with(value);
        EXPECT_EQ(forced_streams.status, 0);
        EXPECT_TRUE(forced_streams.merged == streams.merged)
            << first_difference(streams.merged, forced_streams.merged);
        EXPECT_TRUE(forced_files == files) << first_difference(files, forced_files);
    }
}

}  // namespace
}  // namespace dislocorr
