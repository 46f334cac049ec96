#include "output/staged_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "process_runner.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file_bytes;
using testing_support::temporary_directory;
using testing_support::write_file_bytes;

// The system's calls, but a write to the files named in full_files fails as on a full disk, a
// rename (or an exchange) of the files named in stuck_files fails as over a mount point, and
// with no_exchange no exchange of names works, as on a file system that has none.
class failing_disk final : public output_disk {
  public:
    std::set<std::string> full_files;
    std::set<std::string> stuck_files;
    bool no_exchange = false;
    // A file of full_files takes this many writes before the disk is full.
    std::size_t writes_before_full = 0;

    bool write(const std::string& name, int fd, std::span<const std::string> parts) override {
        if (full_files.contains(name)) {
            const std::lock_guard<std::mutex> hold(lock_);
            if (writes_[name]++ >= writes_before_full) {
                errno = ENOSPC;
                return false;
            }
        }
        return output_disk::write(name, fd, parts);
    }
    bool rename(const std::string& name, const std::string& from, const std::string& to) override {
        if (stuck_files.contains(name)) {
            errno = EBUSY;
            return false;
        }
        return output_disk::rename(name, from, to);
    }
    bool exchange(const std::string& name, const std::string& from,
                  const std::string& to) override {
        if (no_exchange) {
            errno = EINVAL;
            return false;
        }
        if (stuck_files.contains(name)) {
            errno = EBUSY;
            return false;
        }
        return output_disk::exchange(name, from, to);
    }

  private:
    std::mutex lock_;
    std::map<std::string, std::size_t> writes_;
};

std::vector<std::string> names_in(const fs::path& directory, int count) {
    std::vector<std::string> names;
    for (int k = 0; k < count; ++k) {
        std::string name = "f";
        name += std::to_string(k);
        names.push_back((directory / name).string());
    }
    return names;
}

std::vector<std::string> content_of(std::size_t k) {
    return {"new content of file ", std::to_string(k) + "\n"};
}

// Every entry of the directory, hidden ones too: what a run leaves behind.
std::set<std::string> entries_of(const fs::path& directory) {
    std::set<std::string> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        entries.insert(entry.path().filename().string());
    }
    return entries;
}

TEST(StagedFiles, ASetThatCannotBeCompletedLeavesEveryOldFile) {
    // Five files of which f0, f1, f3 existed: whichever file fails, at its write or at its
    // rename, every file keeps its old content (or stays absent), and no hidden file is left;
    // whether the replaced files are exchanged with their temporaries or, where the file system
    // cannot exchange names, renamed over beside a second name of their old content.
    struct case_ {
        const char* name;
        std::set<std::string> full;   // of f0..f4
        std::set<std::string> stuck;  // of f0..f4
        std::size_t writers;
        std::string named;  // in the error
        output_file_error::problem problem;
    };
    using problem = output_file_error::problem;
    const case_ cases[] = {
        {"the first write fails", {"f0"}, {}, 1, "f0", problem::unable_to_write},
        {"the last write fails", {"f4"}, {}, 1, "f4", problem::unable_to_write},
        {"two writes fail side by side", {"f3", "f1"}, {}, 5, "f1", problem::unable_to_write},
        {"two writes fail on two threads", {"f4", "f2"}, {}, 2, "f2", problem::unable_to_write},
        {"the first rename fails", {}, {"f0"}, 1, "f0", problem::unable_to_open},
        {"a rename after new and old files fails", {}, {"f4"}, 3, "f4", problem::unable_to_open},
        {"a rename fails after a new file", {}, {"f3"}, 1, "f3", problem::unable_to_open},
    };
    for (const bool no_exchange : {false, true}) {
        for (const case_& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (no_exchange ? ", no exchange" : ""));
            const temporary_directory work;
            const std::vector<std::string> names = names_in(work.path(), 5);
            for (const int k : {0, 1, 3}) write_file_bytes(names[k], "old " + std::to_string(k));
            failing_disk disk;
            disk.no_exchange = no_exchange;
            for (const std::string& f : c.full) disk.full_files.insert((work.path() / f).string());
            for (const std::string& f : c.stuck)
                disk.stuck_files.insert((work.path() / f).string());
            {
                staged_files set(names, disk);
                try {
                    set.stage_side_by_side(0, 5, c.writers, content_of);
                    set.publish();
                    ADD_FAILURE() << "no error";
                } catch (const output_file_error& failure) {
                    EXPECT_EQ((work.path() / c.named).string(), failure.name());
                    EXPECT_EQ(c.problem, failure.what_failed());
                }
            }
            for (const int k : {0, 1, 3}) {
                EXPECT_EQ("old " + std::to_string(k), read_file_bytes(names[k])) << names[k];
            }
            EXPECT_EQ((std::set<std::string>{"f0", "f1", "f3"}), entries_of(work.path()));
        }
    }
}

// Files written in pieces: piece j of file k is "k.j\n", file k has k + 3 pieces.
std::string piece_text(std::size_t k, std::size_t piece) {
    return std::to_string(k) + "." + std::to_string(piece) + "\n";
}

TEST(StagedFiles, AFileThatFailsInTheMiddleOfItsPiecesLeavesEveryOldFile) {
    // The disk fills up after some pieces of a file were written, on one thread or on several
    // that claim the pieces of all the files side by side: the first failed file in the files'
    // order is named, every old file keeps its content, nothing is left beside them; unfailed,
    // every thread count writes the same bytes, the pieces in their order.
    struct case_ {
        const char* name;
        std::set<std::string> full;
        std::size_t writes_before_full;
        std::string named;
    };
    const case_ cases[] = {
        {"the first piece of f0", {"f0"}, 0, "f0"},
        {"a middle piece of f2", {"f2"}, 2, "f2"},
        {"the last piece of f4", {"f4"}, 6, "f4"},
        {"middle pieces of f3 and f1", {"f3", "f1"}, 1, "f1"},
    };
    const staged_files::content_in_pieces content{
        [](std::size_t k) { return k + 3; },
        [](std::size_t k, std::size_t piece) {
            return std::vector<std::string>{piece_text(k, piece)};
        },
        {}};
    for (const int threads : {1, 2, 4, 15}) {
        std::optional<work_pool> helpers;
        if (threads > 1) helpers.emplace(threads - 1);
        work_pool* const pool = helpers ? &*helpers : nullptr;
        {
            SCOPED_TRACE(std::to_string(threads) + " threads, no failure");
            const temporary_directory work;
            const std::vector<std::string> names = names_in(work.path(), 5);
            staged_files set(names);
            set.stage_in_pieces(0, 5, content, pool);
            set.publish();
            for (std::size_t k = 0; k < 5; ++k) {
                std::string expected;
                for (std::size_t piece = 0; piece < k + 3; ++piece) {
                    expected += piece_text(k, piece);
                }
                EXPECT_EQ(expected, read_file_bytes(names[k]));
            }
        }
        for (const case_& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            const temporary_directory work;
            const std::vector<std::string> names = names_in(work.path(), 5);
            for (const int k : {0, 2, 4}) write_file_bytes(names[k], "old " + std::to_string(k));
            failing_disk disk;
            disk.writes_before_full = c.writes_before_full;
            for (const std::string& f : c.full) disk.full_files.insert((work.path() / f).string());
            {
                staged_files set(names, disk);
                try {
                    set.stage_in_pieces(0, 5, content, pool);
                    set.publish();
                    ADD_FAILURE() << "no error";
                } catch (const output_file_error& failure) {
                    EXPECT_EQ((work.path() / c.named).string(), failure.name());
                    EXPECT_EQ(output_file_error::problem::unable_to_write, failure.what_failed());
                }
            }
            for (const int k : {0, 2, 4}) {
                EXPECT_EQ("old " + std::to_string(k), read_file_bytes(names[k])) << names[k];
            }
            EXPECT_EQ((std::set<std::string>{"f0", "f2", "f4"}), entries_of(work.path()));
        }
    }
}

TEST(StagedFiles, ACompleteSetIsPutInPlaceWithTheModesTheUmaskGives) {
    // Many sets of new and replaced files written on threads: each new file has 0666 less the
    // umask, each replaced one its old permissions, however the threads interleave. A thread
    // that changed the umask, even for a moment, would give some file another mode.
    const mode_t umask_before = ::umask(022);
    const std::pair<mode_t, const char*> masks[] = {{022, "022"}, {077, "077"}, {002, "002"}};
    for (const auto& [mask, mask_text] : masks) {
        ::umask(mask);
        SCOPED_TRACE(std::string("umask ") + mask_text);
        for (int round = 0; round < 20; ++round) {
            const temporary_directory work;
            const std::vector<std::string> names = names_in(work.path(), 12);
            write_file_bytes(names[5], "old");
            ::chmod(names[5].c_str(), 0640);
            {
                staged_files set(names);
                set.stage_side_by_side(0, names.size(), names.size(), content_of);
                EXPECT_TRUE(set.publish().empty());
            }
            for (std::size_t k = 0; k < names.size(); ++k) {
                struct stat status {};
                ASSERT_EQ(0, ::stat(names[k].c_str(), &status));
                const mode_t expected = k == 5 ? 0640 : (0666 & ~mask);
                EXPECT_EQ(expected, status.st_mode & 07777) << names[k];
                EXPECT_EQ("new content of file " + std::to_string(k) + "\n",
                          read_file_bytes(names[k]));
            }
            EXPECT_EQ(12u, entries_of(work.path()).size()) << "a temporary is left";
        }
        EXPECT_EQ(mask, ::umask(mask)) << "the process umask was changed";
    }
    ::umask(umask_before);
}

TEST(StagedFiles, SymbolicLinksStayAndTheirTargetsAreWritten) {
    struct case_ {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // name, what it points to
        std::string written;                                     // the file that gets the content
    };
    const case_ cases[] = {
        {"a dangling link", {{"r", "nothere"}}, "nothere"},
        {"a dangling link into a subdirectory", {{"r", "sub/inner"}}, "sub/inner"},
        {"a chain of links, the last dangling",
         {{"r", "a"}, {"a", "sub/b"}, {"sub/b", "../c"}},
         "c"},
        {"a link to an existing file", {{"r", "sub/old"}}, "sub/old"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        const temporary_directory work;
        fs::create_directory(work.path() / "sub");
        write_file_bytes(work.path() / "sub/old", "old");
        for (const auto& [link, target] : c.links) fs::create_symlink(target, work.path() / link);
        const std::string name = (work.path() / "r").string();
        {
            staged_files set({name});
            set.stage(0, content_of(0));
            set.publish();
        }
        for (const auto& [link, target] : c.links) {
            EXPECT_TRUE(fs::is_symlink(work.path() / link)) << link << " is no longer a link";
            EXPECT_EQ(target, fs::read_symlink(work.path() / link).string());
        }
        EXPECT_EQ("new content of file 0\n", read_file_bytes(work.path() / c.written));
    }
}

TEST(StagedFiles, WhatCannotBeReplacedIsFoundBeforeAnythingIsWritten) {
    struct case_ {
        const char* name;
        void (*prepare)(const fs::path& directory);
    };
    const case_ cases[] = {
        {"a directory in the place of f1",
         [](const fs::path& d) { fs::create_directory(d / "f1"); }},
        {"a link to a directory",
         [](const fs::path& d) {
             fs::create_directory(d / "sub");
             fs::create_symlink("sub", d / "f1");
         }},
        {"a loop of links",
         [](const fs::path& d) {
             fs::create_symlink("loop", d / "f1");
             fs::create_symlink("f1", d / "loop");
         }},
        {"a link into a missing directory",
         [](const fs::path& d) { fs::create_symlink("missing/f1", d / "f1"); }},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        const temporary_directory work;
        c.prepare(work.path());
        const std::set<std::string> before = entries_of(work.path());
        const std::vector<std::string> names = names_in(work.path(), 3);
        try {
            staged_files set(names);
            ADD_FAILURE() << "no error";
        } catch (const output_file_error& failure) {
            EXPECT_EQ(names[1], failure.name());
            EXPECT_EQ(1u, failure.index());
            EXPECT_EQ(output_file_error::problem::unable_to_open, failure.what_failed());
        }
        EXPECT_EQ(before, entries_of(work.path()));
    }
}

TEST(StagedFiles, FilesLeftOutLoseTheirOldContentWhenTheSetIsPutInPlace) {
    const temporary_directory work;
    fs::create_directory(work.path() / "sub");
    write_file_bytes(work.path() / "plain", "old");
    write_file_bytes(work.path() / "sub/target", "old");
    fs::create_symlink("sub/target", work.path() / "linked");
    fs::create_symlink("/dev/null", work.path() / "device");
    const std::vector<std::string> names = {"kept", "plain", "linked", "device", "absent"};
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back((work.path() / name).string());
    {
        staged_files set(paths);
        set.stage(0, content_of(0));
        for (std::size_t k = 1; k < names.size(); ++k) set.leave_out(k);
        // Nothing is removed before the set is put in place.
        EXPECT_TRUE(fs::exists(work.path() / "plain"));
        EXPECT_EQ((std::vector<std::string>{paths[1], paths[2]}), set.publish());
    }
    EXPECT_EQ("new content of file 0\n", read_file_bytes(work.path() / "kept"));
    EXPECT_FALSE(fs::exists(work.path() / "plain"));
    // The link stays, its old target goes; a device is nobody's old content.
    EXPECT_TRUE(fs::is_symlink(work.path() / "linked"));
    EXPECT_FALSE(fs::exists(work.path() / "sub/target"));
    EXPECT_TRUE(fs::is_symlink(work.path() / "device"));
    EXPECT_EQ((std::set<std::string>{"kept", "linked", "device", "sub"}), entries_of(work.path()));
}

TEST(StagedFiles, ADeviceIsWrittenDirectlyAndItsFailureNamed) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "this system has no /dev/full";
    const temporary_directory work;
    fs::create_symlink("/dev/full", work.path() / "f1");
    write_file_bytes(work.path() / "f0", "old");
    const std::vector<std::string> names = names_in(work.path(), 2);
    try {
        staged_files set(names);
        set.stage_side_by_side(0, 2, 2, content_of);
        set.publish();
        ADD_FAILURE() << "no error";
    } catch (const output_file_error& failure) {
        EXPECT_EQ(names[1], failure.name());
        EXPECT_EQ(output_file_error::problem::unable_to_write, failure.what_failed());
    }
    EXPECT_EQ("old", read_file_bytes(work.path() / "f0"));
    EXPECT_EQ((std::set<std::string>{"f0", "f1"}), entries_of(work.path()));
}

}  // namespace
}  // namespace dislocorr
