/*
 * Takes and drops locks on temporary directories within one process and checks the outcome, the
 * recorded process id and whether the file remains. The cases cover a lock refused while another
 * is held, a leftover file taken over, and a directory that does not exist.
 */
#include "output/results_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "process_runner.hpp"

namespace dislocorr {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file_bytes;
using testing_support::temporary_directory;
using testing_support::write_file_bytes;

TEST(ResultsLock, OneRunAtATimeHoldsADirectorysResults) {
    const temporary_directory work;
    const fs::path lock_file = work.path() / results_lock::file_name;
    // Optional, so that reset() can run the destructor halfway through the test.
    std::optional<results_lock> first(std::in_place, work.path().string());
    ASSERT_EQ(results_lock::state::locked, first->outcome());
    EXPECT_EQ(std::to_string(::getpid()) + "\n", read_file_bytes(lock_file));
    {
        // Both locks belong to this process, so the refusal needs open file description locks: a
        // process's record locks never conflict with each other.
        const results_lock second(work.path().string());
        EXPECT_EQ(results_lock::state::held, second.outcome());
        EXPECT_EQ(::getpid(), second.holder());
    }
    // The refused one took nothing away: the lock is still held.
    EXPECT_EQ(results_lock::state::held, results_lock(work.path().string()).outcome());
    // Another directory is another lock.
    const temporary_directory elsewhere;
    EXPECT_EQ(results_lock::state::locked, results_lock(elsewhere.path().string()).outcome());

    first.reset();
    EXPECT_FALSE(fs::exists(lock_file)) << "the lock file stays after the run";
    EXPECT_EQ(results_lock::state::locked, results_lock(work.path().string()).outcome());
}

TEST(ResultsLock, ALockFileLeftByACrashLocksNothing) {
    // A run killed by SIGKILL leaves its file, with its process id, but the kernel has dropped
    // its lock.
    const temporary_directory work;
    const fs::path lock_file = work.path() / results_lock::file_name;
    write_file_bytes(lock_file, "999999999\n");
    {
        const results_lock lock(work.path().string());
        EXPECT_EQ(results_lock::state::locked, lock.outcome());
        // The old text is ten bytes long; the file is truncated before the write, so no digits of
        // it trail a shorter id.
        EXPECT_EQ(std::to_string(::getpid()) + "\n", read_file_bytes(lock_file));
    }
    EXPECT_FALSE(fs::exists(lock_file));
}

TEST(ResultsLock, ADirectoryWithoutRoomForTheLockFileIsSaidSo) {
    const temporary_directory work;
    // Opening creates the file but not its directory, and ENOENT, unlike EACCES, ends the attempt
    // at once.
    const results_lock lock((work.path() / "missing").string());
    EXPECT_EQ(results_lock::state::no_lock_file, lock.outcome());
    EXPECT_EQ(ENOENT, lock.error());
}

}  // namespace
}  // namespace dislocorr
