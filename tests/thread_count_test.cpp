// The whole run gives the same bytes for every thread count: standard output, standard error,
// their interleaving on one pipe, the status and all six result files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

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

const char* const result_files[] = {"pp00",        "mm00",        "pm00",
                                    "pp_simmet00", "mm_simmet00", "pm_simmet00"};

// Seeded uniform records "x y b" in a 1 x 1 box, b alternating +1 and -1, with an origin record
// (which writes a warning on standard error) in the middle when asked.
std::string random_records(std::mt19937_64& engine, int count, bool with_origin) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string text;
    char line[64];
    for (int k = 0; k < count; ++k) {
        if (with_origin && k == count / 2) text += "0 0 1\n";
        std::snprintf(line, sizeof line, "%.10g %.10g %d\n", unit(engine), unit(engine),
                      k % 2 == 0 ? 1 : -1);
        text += line;
    }
    return text;
}

struct run_record {
    process_result streams;
    std::vector<std::string> files;
};

run_record run_in_fresh_directory(const fs::path& root, const std::string& name,
                                  const std::vector<std::string>& arguments) {
    const fs::path directory = root / name;
    fs::create_directory(directory);
    run_record record{run_process(DISLOCORR_BINARY, "dislocorr", arguments, directory), {}};
    for (const char* file : result_files) {
        record.files.push_back(fs::exists(directory / file) ? read_file_bytes(directory / file)
                                                            : "(missing)");
    }
    return record;
}

TEST(ThreadCount, EveryThreadCountGivesTheBytesOfOneThread) {
    const std::uint64_t seed = 31337;
    std::mt19937_64 engine(seed);
    temporary_directory root;
    const fs::path inputs = root.path() / "inputs";
    fs::create_directory(inputs);
    // Small files, one with an origin record, one that stops at a word, an empty one, and one
    // large enough to be split into blocks of rows counted by several workers.
    write_file_bytes(inputs / "small1.txt", random_records(engine, 40, false));
    write_file_bytes(inputs / "origin.txt", random_records(engine, 31, true));
    write_file_bytes(inputs / "word.txt", random_records(engine, 12, false) + "header 1 2\n");
    write_file_bytes(inputs / "empty.txt", "");
    write_file_bytes(inputs / "large.txt", random_records(engine, 2500, true));
    for (int k = 0; k < 12; ++k) {
        write_file_bytes(inputs / ("many" + std::to_string(k) + ".txt"),
                         random_records(engine, 5 + 7 * k, k % 5 == 0));
    }
    std::vector<std::string> files = {"../inputs/small1.txt", "../inputs/missing.txt",
                                      "../inputs/origin.txt", "../inputs/large.txt",
                                      "../inputs/word.txt",   "../inputs/empty.txt",
                                      "../inputs/large.txt"};
    for (int k = 0; k < 12; ++k) files.emplace_back("../inputs/many" + std::to_string(k) + ".txt");
    files.emplace_back("../inputs/missing.txt");

    const auto arguments_with = [&](const std::vector<std::string>& options) {
        std::vector<std::string> arguments = options;
        // Enough columns that the result files are formatted in several ranges on many threads.
        for (const char* geometry : {"1", "1", "9", "40"}) arguments.emplace_back(geometry);
        arguments.insert(arguments.end(), files.begin(), files.end());
        return arguments;
    };
    const run_record one =
        run_in_fresh_directory(root.path(), "one", arguments_with({"--threads", "1"}));
    ASSERT_EQ(one.streams.status, 0) << one.streams.err;
    ASSERT_NE(one.streams.err.find("unable to open ../inputs/missing.txt"), std::string::npos);
    ASSERT_NE(one.streams.err.find("Dislocation in the origin!"), std::string::npos);

    const std::vector<std::vector<std::string>> variants = {
        {"--threads", "2"}, {"--threads", "3"}, {"--threads=7"}, {"--threads=13"}, {}};
    for (const std::vector<std::string>& options : variants) {
        const std::string name = options.empty() ? "default" : options.back();
        SCOPED_TRACE("seed " + std::to_string(seed) + ", threads " + name);
        const run_record many =
            run_in_fresh_directory(root.path(), "run" + name, arguments_with(options));
        EXPECT_EQ(many.streams.status, one.streams.status);
        EXPECT_TRUE(many.streams.out == one.streams.out)
            << "stdout: " << first_difference(one.streams.out, many.streams.out);
        EXPECT_TRUE(many.streams.err == one.streams.err)
            << "stderr: " << first_difference(one.streams.err, many.streams.err);
        EXPECT_TRUE(many.streams.merged == one.streams.merged)
            << "merged: " << first_difference(one.streams.merged, many.streams.merged);
        for (std::size_t k = 0; k < one.files.size(); ++k) {
            EXPECT_TRUE(many.files[k] == one.files[k])
                << result_files[k] << ": " << first_difference(one.files[k], many.files[k]);
        }
    }
}

}  // namespace
}  // namespace dislocorr
