// Files that hold no snapshot are left out of the mean, as a file that cannot be opened is, and
// the summary says so; --strict ends a run at the first warning about an input file, before any
// result is written. Each run is compared with the run of the good files alone.
#include <gtest/gtest.h>

#include <algorithm>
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

#ifdef DISLOCORR_WITH_ZLIB
constexpr bool reads_gzip = true;
#else
constexpr bool reads_gzip = false;
#endif
#ifdef DISLOCORR_WITH_ZSTD
constexpr bool reads_zstd = true;
#else
constexpr bool reads_zstd = false;
#endif

const char* const result_files[] = {"pp00",        "mm00",        "pm00",
                                    "pp_simmet00", "mm_simmet00", "pm_simmet00"};

const std::string good = "0.5 1.25 1\n2.5 0.75 -1\n1.75 2.5 1\n3 2 -2\n";

// Alike in type by their meaning: the directory and the options of one run.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
process_result run_in(const fs::path& directory, const std::vector<std::string>& options,
                      const std::vector<std::string>& files) {
    std::vector<std::string> arguments = options;
    for (const char* operand : {"3.7", "2.9", "8", "6"}) arguments.emplace_back(operand);
    arguments.insert(arguments.end(), files.begin(), files.end());
    return run_process(DISLOCORR_BINARY, "dislocorr", arguments, directory);
}

std::string result_bytes(const fs::path& directory) {
    std::string bytes;
    for (const char* file : result_files) {
        bytes += std::string("== ") + file + "\n";
        bytes += fs::exists(directory / file) ? read_file_bytes(directory / file) : "(none)\n";
    }
    return bytes;
}

int shell(const std::string& command, const fs::path& directory) {
    return testing_support::spawn_and_wait(
               {"/bin/sh", "sh", {"-c", command}, directory, "", "/dev/null", ""})
        .status;
}

bool have(const char* program, const fs::path& directory) {
    return shell(std::string("command -v ") + program, directory) == 0;
}

// A zstd file that needs a dictionary: trained on samples like the snapshot, as a campaign that
// compresses many small files with one dictionary makes it.
bool make_dictionary_file(const fs::path& directory) {
    fs::create_directory(directory / "samples");
    for (int k = 0; k < 64; ++k) {
        std::string text;
        for (int i = 0; i < 40; ++i) {
            text += std::to_string((k * 37 + i * 11) % 97 * 0.0371);
            text += ' ';
            text += std::to_string((k * 13 + i * 29) % 89 * 0.0313);
            text += i % 2 != 0 ? " 1\n" : " -1\n";
        }
        write_file_bytes(directory / "samples" / std::to_string(k), text);
    }
    return shell(
               "zstd -q --train samples/* -o dictionary --maxdict=4096 && "
               "zstd -q -D dictionary samples/7 -o dictionary.zst",
               directory) == 0;
}

struct left_out_case {
    const char* name;
    std::string bytes;  // the file's content, or a shell command that makes x from x.src
    std::string why;    // the reason of its warning
    // A warning that comes before it, after "x: "; the initialiser keeps GCC's
    // -Wmissing-field-initializers quiet where a case leaves it out.
    // NOLINTNEXTLINE(readability-redundant-string-init)
    std::string problem = "";
};

// Each file beside a good one leaves the maps of the good one alone, with one warning naming
// the file and why, and the summary line; before this change such a file counted as a
// snapshot without dislocations and halved every map.
TEST(LeftOut, FileWithoutARecordIsLeftOutOfTheMean) {
    const std::string empty = "the file is empty";
    const std::string no_whole_record = "no line holds a whole record";
    const std::string stopped = "the reading stopped before the first one";
    const std::vector<left_out_case> cases = {
        {"empty", "", empty},
        {"blank lines", "\n  \n\t\r\n", empty},
        {"a byte-order mark alone", "\xEF\xBB\xBF\n", empty},
        {"comments only", "# x y b\n  # nothing yet\n", no_whole_record},
        {"two numbers", "1.5 2.5\n", no_whole_record,
         "line 1 holds 2 numbers, not 3: the numbers are read three at a time as x y b across "
         "lines; give --columns X,Y,B to read each line's x, y and b from those fields"},
        {"a header without #", "x y b\n1 2 1\n", stopped,
         "reading stopped at line 1: not a number"},
    };
    const temporary_directory alone;
    write_file_bytes(alone.path() / "good.txt", good);
    const process_result reference = run_in(alone.path(), {}, {"good.txt"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string reference_results = result_bytes(alone.path());
    for (const left_out_case& c : cases) {
        SCOPED_TRACE(c.name);
        const temporary_directory work;
        write_file_bytes(work.path() / "good.txt", good);
        write_file_bytes(work.path() / "x", c.bytes);
        const process_result run = run_in(work.path(), {}, {"good.txt", "x"});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string expected_err =
            (c.problem.empty() ? "" : "dislocorr warning: x: " + c.problem + "\n") +
            "dislocorr warning: x: no record could be read (" + c.why + "); left out of the mean\n";
        EXPECT_EQ(run.err, expected_err);
        EXPECT_NE(run.out.find("File-ok száma:\t\t1\nFiles left out:\t\t1 (1 held no record)\n"
                               "Integráltak:\n"),
                  std::string::npos)
            << run.out;
        const std::string results = result_bytes(work.path());
        EXPECT_TRUE(results == reference_results) << first_difference(reference_results, results);
    }
}

// Compressed files with nothing before their damage, or that need a dictionary, are left out
// too; a build that cannot read the format leaves them out for that reason.
TEST(LeftOut, CompressedFileWithNothingReadableIsLeftOut) {
    const temporary_directory work;
    if (!have("gzip", work.path()) || !have("zstd", work.path())) {
        GTEST_SKIP() << "gzip or zstd is not installed";
    }
    write_file_bytes(work.path() / "good.txt", good);
    // A first line that does not compress, so that a cut after a few bytes leaves no whole line.
    std::string comment = "#";
    for (unsigned state = 12345; comment.size() < 20000;) {
        state = state * 1103515245u + 12345u;
        comment += "0123456789abcdef"[(state >> 16) & 15u];
    }
    write_file_bytes(work.path() / "long.txt", comment + "\n" + good);
    ASSERT_EQ(0, shell("gzip -c long.txt | head -c 40 > cut.gz && printf '' | gzip -c > empty.gz "
                       "&& zstd -q -c long.txt | head -c 30 > cut.zst",
                       work.path()));
    ASSERT_TRUE(make_dictionary_file(work.path())) << "zstd could not make a dictionary";
    struct compressed_case {
        const char* file;
        bool readable_here;
        std::string problem;  // the decoder's warning before the left-out one, after "file: "
        std::string why;
    };
    const std::string stopped = "the reading stopped before the first one";
    const compressed_case cases[] = {
        {"cut.gz", reads_gzip, "reading stopped at line 1: gzip data cut off", stopped},
        {"empty.gz", reads_gzip, "", "the file is empty"},
        {"cut.zst", reads_zstd, "reading stopped at line 1: zstd data cut off", stopped},
        {"dictionary.zst", reads_zstd, "reading stopped at line 1: zstd data", stopped},
    };
    const process_result reference = run_in(work.path(), {}, {"good.txt"});
    const std::string reference_results = result_bytes(work.path());
    for (const compressed_case& c : cases) {
        SCOPED_TRACE(c.file);
        const process_result run = run_in(work.path(), {}, {"good.txt", c.file});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string lead = std::string("dislocorr warning: ") + c.file + ": ";
        if (c.readable_here) {
            if (!c.problem.empty()) {
                EXPECT_EQ(run.err.rfind(lead + c.problem, 0), 0u) << run.err;
            }
            EXPECT_NE(run.err.find(lead + "no record could be read (" + c.why +
                                   "); left out of the mean\n"),
                      std::string::npos)
                << run.err;
            EXPECT_NE(run.out.find("Files left out:\t\t1 (1 held no record)\n"), std::string::npos)
                << run.out;
        } else {
            EXPECT_NE(run.out.find("Files left out:\t\t1 (1 compressed in a format this build "
                                   "cannot read)\n"),
                      std::string::npos)
                << run.out;
        }
        const std::string results = result_bytes(work.path());
        EXPECT_TRUE(results == reference_results) << first_difference(reference_results, results);
    }
}

// Snapshots that were read count, however few dislocations they leave: records all dropped
// (at the origin, |b| within 1e-5), or of one sign only. A byte-order mark is skipped.
TEST(LeftOut, SnapshotWhoseRecordsWereReadCounts) {
    struct counted_case {
        const char* name;
        std::string bytes;
        std::string err;
    };
    const counted_case cases[] = {
        {"records at the origin", "0 0 1\n0 0 -1\n",
         "Warning: Dislocation in the origin! Warning: Dislocation in the origin! "},
        {"no Burgers value", "1 1 0\n2 2 1e-6\n", ""},
        {"plus dislocations only", "1 1 1\n2 2 1\n", ""},
    };
    for (const counted_case& c : cases) {
        SCOPED_TRACE(c.name);
        const temporary_directory work;
        write_file_bytes(work.path() / "good.txt", good);
        write_file_bytes(work.path() / "x", c.bytes);
        const process_result run = run_in(work.path(), {}, {"good.txt", "x"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_NE(run.out.find("File-ok száma:\t\t2\nIntegráltak:\n"), std::string::npos)
            << run.out;
    }

    // With a byte-order mark before it, the text is the same snapshot, its comment a comment.
    const temporary_directory plain;
    const temporary_directory marked;
    write_file_bytes(plain.path() / "x", "# x y b\n" + good);
    write_file_bytes(marked.path() / "x", "\xEF\xBB\xBF# x y b\n" + good);
    const process_result plain_run = run_in(plain.path(), {}, {"x"});
    const process_result marked_run = run_in(marked.path(), {}, {"x"});
    EXPECT_EQ(marked_run.status, 0);
    EXPECT_EQ(marked_run.err, "");
    EXPECT_TRUE(marked_run.merged == plain_run.merged)
        << first_difference(plain_run.merged, marked_run.merged);
    EXPECT_EQ(result_bytes(marked.path()), result_bytes(plain.path()));
}

// --strict: a run without a warning is the run without --strict; the first warning about an
// input file ends the run with status 1 after it, and no result file is created or replaced.
TEST(LeftOut, StrictEndsTheRunAtTheFirstWarningAboutInput) {
    struct strict_case {
        const char* name;
        std::vector<std::string> files;
        std::string warned_file;
        std::string first_warning;  // the whole of standard error before the error line
    };
    const strict_case cases[] = {
        {"a first file that cannot be opened",
         {"missing.txt", "good.txt"},
         "missing.txt",
         "dislocorr warning: unable to open missing.txt\n"},
        {"a later file that cannot be opened",
         {"good.txt", "missing.txt", "good.txt"},
         "missing.txt",
         "dislocorr warning: unable to open missing.txt\n"},
        {"a file without a record",
         {"good.txt", "empty.txt", "good.txt"},
         "empty.txt",
         "dislocorr warning: empty.txt: no record could be read (the file is empty); left out "
         "of the mean\n"},
        {"a dropped record",
         {"good.txt", "origin.txt"},
         "origin.txt",
         "Warning: Dislocation in the origin! "},
    };
    for (const char* threads : {"1", "4"}) {
        const temporary_directory clean;
        write_file_bytes(clean.path() / "good.txt", good);
        const process_result lenient = run_in(clean.path(), {"--threads", threads}, {"good.txt"});
        const std::string lenient_results = result_bytes(clean.path());
        const process_result strict =
            run_in(clean.path(), {"--strict", "--threads", threads}, {"good.txt"});
        EXPECT_EQ(strict.status, 0);
        EXPECT_EQ(strict.merged, lenient.merged);
        EXPECT_EQ(result_bytes(clean.path()), lenient_results);
        for (const strict_case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", --threads " + threads);
            const temporary_directory work;
            write_file_bytes(work.path() / "good.txt", good);
            write_file_bytes(work.path() / "empty.txt", "");
            write_file_bytes(work.path() / "origin.txt", "1 1 1\n0 0 1\n");
            write_file_bytes(work.path() / "pm00", "an old result\n");
            const process_result run =
                run_in(work.path(), {"--threads", threads, "--strict"}, c.files);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, c.first_warning + "dislocorr error: --strict: the warning about " +
                                   c.warned_file + " ends the run\n");
            EXPECT_EQ(read_file_bytes(work.path() / "pm00"), "an old result\n");
            for (const char* file : result_files) {
                if (std::string(file) != "pm00") {
                    EXPECT_FALSE(fs::exists(work.path() / file)) << file;
                }
            }
            EXPECT_EQ(run.out.find("File-ok"), std::string::npos) << run.out;
            // Nor is a temporary left behind.
            std::vector<std::string> left;
            for (const fs::directory_entry& entry : fs::directory_iterator(work.path())) {
                left.push_back(entry.path().filename().string());
            }
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left,
                      (std::vector<std::string>{"empty.txt", "good.txt", "origin.txt", "pm00"}));
        }
    }
}

}  // namespace
}  // namespace dislocorr
