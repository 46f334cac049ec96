// End-to-end scenarios: every folder under cases/ holds
//   args              the command-line arguments after the invocation name, one a line
//   input/            files copied into a fresh working directory before the run (optional)
//   expected/status   the exit status
//   expected/stdout, expected/stderr, expected/merged (both streams on one pipe)
//   expected/files/   exactly the files the run leaves besides its inputs (absent: none)
// The binary runs with the invocation name "dislocorr" in the working directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "process_runner.hpp"

namespace dislocorr {
namespace {

namespace fs = std::filesystem;
using testing_support::first_difference;
using testing_support::read_file_bytes;

// The folder names under cases/, which become the test parameters. Sorted, because directory
// iteration has no specified order and the tests should be listed alike everywhere.
std::vector<std::string> scenario_names() {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(DISLOCORR_E2E_DIR) / "cases")) {
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Splits at newlines without trimming, so spaces stay inside an argument and an empty line is an
// empty argument: "a\n\nb\n" gives "a", "" and "b". The last newline adds nothing and may be
// missing; an empty file gives no arguments.
std::vector<std::string> read_arguments(const fs::path& file) {
    std::vector<std::string> arguments;
    std::string text = read_file_bytes(file);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

// Paths relative to directory, at every depth, with subdirectories as entries of their own. A
// directory that does not exist gives the empty set, which is how a scenario without
// expected/files/ demands that nothing be left.
std::set<std::string> files_in(const fs::path& directory) {
    std::set<std::string> names;
    if (!fs::exists(directory)) return names;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
        names.insert(fs::relative(entry.path(), directory).string());
    }
    return names;
}

void expect_same_text(const std::string& what, const std::string& expected,
                      const std::string& actual) {
    // Compared as a bool, so that a failure prints the first difference and not both texts in
    // full.
    EXPECT_TRUE(expected == actual) << what << " differs: " << first_difference(expected, actual);
}

class Scenario : public ::testing::TestWithParam<std::string> {};

// Runs one scenario in a fresh directory. The checks are EXPECTs, so that one run reports every
// mismatch in status, streams and files together.
TEST_P(Scenario, MatchesExpectedStreamsStatusAndFiles) {
    const fs::path scenario = fs::path(DISLOCORR_E2E_DIR) / "cases" / GetParam();
    const fs::path expected = scenario / "expected";
    const testing_support::temporary_directory work;
    if (fs::exists(scenario / "input")) {
        fs::copy(scenario / "input", work.path(), fs::copy_options::recursive);
    }
    // Taken after the copy and before the run, so that the inputs can be told from what the run
    // creates.
    const std::set<std::string> inputs = files_in(work.path());

    const testing_support::process_result result = testing_support::run_process(
        DISLOCORR_BINARY, "dislocorr", read_arguments(scenario / "args"), work.path());

    // stoi stops at the newline after the number; a status file without a number throws and fails
    // the test.
    EXPECT_EQ(std::stoi(read_file_bytes(expected / "status")), result.status);
    expect_same_text("standard output", read_file_bytes(expected / "stdout"), result.out);
    expect_same_text("standard error", read_file_bytes(expected / "stderr"), result.err);
    expect_same_text("merged output", read_file_bytes(expected / "merged"), result.merged);

    std::set<std::string> produced;
    for (const std::string& name : files_in(work.path())) {
        // Names present before the run never count as produced, so a file under input/ must not be
        // listed under expected/files/ as well.
        if (!inputs.contains(name)) produced.insert(name);
    }
    const std::set<std::string> wanted = files_in(expected / "files");
    EXPECT_EQ(wanted, produced) << "the set of files left by the run";
    for (const std::string& name : wanted) {
        // The set comparison has already reported a file that is absent; only those present are
        // compared by content.
        if (!produced.contains(name)) continue;
        expect_same_text(name, read_file_bytes(expected / "files" / name),
                         read_file_bytes(work.path() / name));
    }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Scenario, ::testing::ValuesIn(scenario_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so "bad-mesh" becomes "bad_mesh". Folder names must keep to
                             // these characters and '-', and no two may differ only in '-' against
                             // '_', since test names must be unique.
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace dislocorr
