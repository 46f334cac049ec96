// Result files that cannot be written, run end to end: the run must stop with status 1 and one
// error line naming the file, print no summary, and leave the files before it complete. The
// faults need a symlink or a directory in place of a result file, which the scenario folders
// cannot hold portably, so they are set up here.
#include <gtest/gtest.h>

#include <filesystem>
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

// In the order the run writes them.
const std::vector<std::string> result_files = {"pp00",        "mm00",        "pm00",
                                               "pp_simmet00", "mm_simmet00", "pm_simmet00"};

const std::vector<std::string> arguments = {"10", "10", "5", "5", "conf.txt"};

void write_configuration(const fs::path& directory) {
    write_file_bytes(directory / "conf.txt", "1 1 1\n3 1 -1\n2 4 1\n7.5 2 -2\n");
}

enum class blocker { full_disk, directory };

struct fault_case {
    const char* name;
    std::string blocked_file;
    blocker kind;
    std::string error;
};

TEST(Faults, UnwritableResultFileStopsTheRunWithoutSummary) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "this system has no /dev/full";

    const temporary_directory clean;
    write_configuration(clean.path());
    const process_result complete =
        run_process(DISLOCORR_BINARY, "dislocorr", arguments, clean.path());
    ASSERT_EQ(0, complete.status) << complete.err;
    const std::size_t summary = complete.out.find("File-ok sz");
    ASSERT_NE(std::string::npos, summary);
    // Everything the run prints before the result files are written.
    const std::string before_summary = complete.out.substr(0, summary);

    const fault_case cases[] = {
        {"full disk at the first file", "pp00", blocker::full_disk,
         "Error: unable to write pp00\n"},
        {"full disk at the last file", "pm_simmet00", blocker::full_disk,
         "Error: unable to write pm_simmet00\n"},
        {"directory in place of the third file", "pm00", blocker::directory,
         "Error: unable to open pm00\n"},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        const temporary_directory work;
        write_configuration(work.path());
        const fs::path blocked = work.path() / c.blocked_file;
        if (c.kind == blocker::full_disk) {
            fs::create_symlink("/dev/full", blocked);
        } else {
            fs::create_directory(blocked);
        }

        const process_result result =
            run_process(DISLOCORR_BINARY, "dislocorr", arguments, work.path());
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(c.error, result.err);
        EXPECT_TRUE(result.out == before_summary)
            << "standard output differs: " << first_difference(before_summary, result.out);

        // The files before the blocked one are complete; the blocker is untouched; nothing after
        // it was written.
        bool before_blocked = true;
        for (const std::string& name : result_files) {
            const fs::path file = work.path() / name;
            if (name == c.blocked_file) {
                before_blocked = false;
                if (c.kind == blocker::full_disk) {
                    EXPECT_TRUE(fs::is_symlink(file));
                } else {
                    EXPECT_TRUE(fs::is_directory(file) && fs::is_empty(file));
                }
            } else if (before_blocked) {
                EXPECT_EQ(read_file_bytes(clean.path() / name), read_file_bytes(file)) << name;
            } else {
                EXPECT_FALSE(fs::exists(file)) << name << " was written after the failure";
            }
        }
    }
}

// Runs the binary in directory with standard output on stdout_path and standard error in
// err_file; returns the exit status.
int run_with_output_to(const std::string& stdout_path, const fs::path& directory,
                       const fs::path& err_file) {
    return testing_support::spawn_and_wait(
               {DISLOCORR_BINARY, "dislocorr", arguments, directory, "", stdout_path, err_file})
        .status;
}

TEST(Faults, SummaryLostOnAFullDiskIsAnError) {
    // The summary carries the integrals, so a standard output that cannot take it must not end
    // the run with status 0. The result files are complete by then and stay.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "this system has no /dev/full";
    const temporary_directory clean;
    write_configuration(clean.path());
    ASSERT_EQ(0, run_process(DISLOCORR_BINARY, "dislocorr", arguments, clean.path()).status);

    const temporary_directory work;
    write_configuration(work.path());
    const fs::path err = work.path() / "stderr.txt";
    EXPECT_EQ(1, run_with_output_to("/dev/full", work.path(), err));
    EXPECT_EQ("dislocorr error: unable to write standard output\n", read_file_bytes(err));
    for (const std::string& name : result_files) {
        EXPECT_EQ(read_file_bytes(clean.path() / name), read_file_bytes(work.path() / name))
            << name;
    }
}

}  // namespace
}  // namespace dislocorr
