// Faults run end to end that the scenario folders cannot hold portably: result files that
// cannot be written (a symlink or a directory in place of one), two runs in one directory, the
// modes the umask gives, threads or memory the system refuses, and configuration files that are
// pipes or FIFOs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "constrained_run.hpp"
#include "output/results_lock.hpp"
#include "process_runner.hpp"

namespace dislocorr {
namespace {

namespace fs = std::filesystem;
using testing_support::constrained_outcome;
using testing_support::constrained_request;
using testing_support::first_difference;
using testing_support::input_kind;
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

// What a run leaves: its streams, its status and the six result files.
struct run_bytes {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> files;
};

run_bytes bytes_of(const constrained_outcome& outcome, const fs::path& directory) {
    run_bytes bytes{outcome.status, outcome.out, outcome.err, {}};
    for (const std::string& name : result_files) {
        bytes.files.push_back(fs::exists(directory / name) ? read_file_bytes(directory / name)
                                                           : "(missing)");
    }
    return bytes;
}

void expect_same_run(const run_bytes& expected, const run_bytes& actual) {
    EXPECT_EQ(expected.status, actual.status);
    EXPECT_TRUE(expected.out == actual.out)
        << "standard output: " << first_difference(expected.out, actual.out);
    EXPECT_TRUE(expected.err == actual.err)
        << "standard error: " << first_difference(expected.err, actual.err);
    for (std::size_t k = 0; k < result_files.size(); ++k) {
        EXPECT_TRUE(expected.files[k] == actual.files[k])
            << result_files[k] << ": " << first_difference(expected.files[k], actual.files[k]);
    }
}

// Records "x y b" on a fixed grid, alternately +1 and -1: enough of them that the pairs of one
// file are split into blocks for several workers.
std::string grid_records(int count) {
    std::string text;
    for (int k = 0; k < count; ++k) {
        text += std::to_string(0.013 + 0.9 * (k % 37) / 37.0) + " " +
                std::to_string(0.021 + 0.9 * (k % 41) / 41.0) + (k % 2 == 0 ? " 1\n" : " -1\n");
    }
    return text;
}

TEST(Faults, ThreadsThatCannotStartLeaveTheResultsAsOnOneThread) {
    if (testing_support::sanitized_build) {
        GTEST_SKIP() << "a sanitizer's shadow memory is beyond any address-space limit";
    }
    const temporary_directory root;
    write_file_bytes(root.path() / "small.txt", "1 1 1\n3 1 -1\n2 4 1\n7.5 2 -2\n");
    write_file_bytes(root.path() / "large.txt", grid_records(1500));
    const auto arguments = [](const std::string& threads) {
        return std::vector<std::string>{"--threads",    threads,        "10",
                                        "10",           "64",           "64",
                                        "../small.txt", "../large.txt", "../small.txt"};
    };
    // Alike in type by their meaning: the values a test case is made of.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
    const auto run_in = [&](const std::string& name, const std::string& threads,
                            std::vector<testing_support::resource_limit> limits) {
        const fs::path directory = root.path() / name;
        fs::create_directory(directory);
        return bytes_of(testing_support::run_constrained({.binary = DISLOCORR_BINARY,
                                                          .arguments = arguments(threads),
                                                          .working_directory = directory,
                                                          .limits = std::move(limits)}),
                        directory);
    };
    const run_bytes one = run_in("one", "1", {});
    ASSERT_EQ(0, one.status) << one.err;

    // Every thread reserves a stack of RLIMIT_STACK in the address space, so within these limits
    // only a few of the threads asked for can start; formatting the result files asks for more.
    const std::vector<testing_support::resource_limit> few_threads = {
        {RLIMIT_STACK, rlim_t{512} << 20}, {RLIMIT_AS, rlim_t{2} << 30}};
    for (const char* threads : {"200", "7"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        expect_same_run(one, run_in(std::string("limited") + threads, threads, few_threads));
    }
}

// A process that writes each text into a FIFO, one writer's open and close per text. Before the
// second and later texts it waits until the reader of the previous one has closed the FIFO, so
// that each text reaches a reader's open of its own.
class fifo_writer {
  public:
    fifo_writer(const fs::path& fifo, std::vector<std::string> texts) : texts_(std::move(texts)) {
        const int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, fifo.c_str(), IN_CLOSE_NOWRITE) < 0) {
            throw std::runtime_error("cannot watch " + fifo.string());
        }
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("cannot fork");
        if (pid_ == 0) write_texts(fifo.c_str(), watch);
        ::close(watch);
    }
    ~fifo_writer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    fifo_writer(const fifo_writer&) = delete;
    fifo_writer& operator=(const fifo_writer&) = delete;

  private:
    // In the forked child of a process with threads: system calls only.
    [[noreturn]] void write_texts(const char* fifo, int watch) {
        for (std::size_t k = 0; k < texts_.size(); ++k) {
            if (k > 0) {
                alignas(inotify_event) char event[sizeof(inotify_event) + 256];
                if (::read(watch, event, sizeof event) <= 0) ::_exit(1);
            }
            const int fd = ::open(fifo, O_WRONLY);
            if (fd < 0) ::_exit(1);
            const std::string& text = texts_[k];
            if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                ::_exit(1);
            }
            ::close(fd);
        }
        ::_exit(0);
    }

    std::vector<std::string> texts_;
    pid_t pid_ = -1;
};

TEST(Faults, NonRegularFirstFileIsReadOnceAndAgainWhenNamedAgain) {
    const std::string a = "1 1 1\n3 1 -1\n2 4 1\n7.5 2 -2\n";
    const std::string b = "4 4 1\n6 2 -1\n";
    const std::string c = "2 2 -1\n8 1 -1\n5 5 1\n";
    struct case_ {
        const char* name;
        std::vector<std::string> files;          // as given to the run
        input_kind input;                        // a pipe with text a, or nothing
        std::vector<std::string> fifo_texts;     // what the FIFO ff holds at each open
        std::vector<std::string> regular_files;  // the regular files that read the same
    };
    const case_ cases[] = {
        {"a pipe as /dev/stdin", {"/dev/stdin"}, input_kind::pipe, {}, {"a.txt"}},
        {"a pipe named twice: the second read finds its end",
         {"/dev/stdin", "b.txt", "/dev/stdin"},
         input_kind::pipe,
         {},
         {"a.txt", "b.txt", "empty.txt"}},
        {"a FIFO", {"ff"}, input_kind::null_device, {a}, {"a.txt"}},
        {"a FIFO named twice: the second open reads what is written then",
         {"ff", "b.txt", "ff"},
         input_kind::null_device,
         {a, c},
         {"a.txt", "b.txt", "c.txt"}},
    };
    for (const case_& c_ : cases) {
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(c_.name) + ", --threads " + threads);
            const temporary_directory expected_dir;
            const temporary_directory work;
            for (const fs::path& dir : {expected_dir.path(), work.path()}) {
                write_file_bytes(dir / "a.txt", a);
                write_file_bytes(dir / "b.txt", b);
                write_file_bytes(dir / "c.txt", c);
                write_file_bytes(dir / "empty.txt", "");
            }
            const auto arguments = [&](const std::vector<std::string>& files) {
                std::vector<std::string> words = {"--threads", threads, "10", "10", "5", "5"};
                words.insert(words.end(), files.begin(), files.end());
                return words;
            };
            const run_bytes expected = bytes_of(
                testing_support::run_constrained({.binary = DISLOCORR_BINARY,
                                                  .arguments = arguments(c_.regular_files),
                                                  .working_directory = expected_dir.path()}),
                expected_dir.path());
            ASSERT_EQ(0, expected.status) << expected.err;
            // The pipe read again is an empty file, left out with a warning that names it.
            run_bytes named_alike = expected;
            for (std::size_t at = named_alike.err.find("empty.txt:"); at != std::string::npos;
                 at = named_alike.err.find("empty.txt:")) {
                named_alike.err.replace(at, 9, "/dev/stdin");
            }

            std::optional<fifo_writer> writer;
            if (!c_.fifo_texts.empty()) {
                ASSERT_EQ(0, ::mkfifo((work.path() / "ff").c_str(), 0600));
                writer.emplace(work.path() / "ff", c_.fifo_texts);
            }
            constrained_request request{.binary = DISLOCORR_BINARY,
                                        .arguments = arguments(c_.files),
                                        .working_directory = work.path()};
            request.input = c_.input;
            request.input_text = a;
            request.time_limit = std::chrono::seconds(20);
            const constrained_outcome outcome = testing_support::run_constrained(request);
            EXPECT_FALSE(outcome.timed_out) << "the run hung";
            expect_same_run(named_alike, bytes_of(outcome, work.path()));
        }
    }
}

TEST(Faults, FileListOnAnUnreadableStandardInputIsAnError) {
    // A closed descriptor or a directory reads as no data through a stream; the list must not
    // pass for an empty one.
    struct case_ {
        const char* name;
        input_kind input;
        std::string input_path;
    };
    const case_ cases[] = {
        {"standard input closed", input_kind::closed, ""},
        {"standard input a directory", input_kind::path, "/"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        const temporary_directory work;
        write_configuration(work.path());
        constrained_request request{
            .binary = DISLOCORR_BINARY,
            .arguments = {"--files-from", "-", "10", "10", "5", "5", "conf.txt"},
            .working_directory = work.path()};
        request.input = c.input;
        request.input_text = c.input_path;
        const constrained_outcome outcome = testing_support::run_constrained(request);
        EXPECT_EQ(1, outcome.status);
        EXPECT_EQ("", outcome.out);
        EXPECT_EQ("dislocorr error: unable to read the file list -\n", outcome.err);
    }
}

// Starts the binary in directory with both streams on /dev/null and returns its process id.
pid_t start_run(const fs::path& directory, const std::vector<std::string>& run_arguments) {
    std::vector<std::string> words{"dislocorr"};
    words.insert(words.end(), run_arguments.begin(), run_arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, DISLOCORR_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start the binary");
    return pid;
}

enum class blocker { full_disk, directory };

// Every entry of a directory, hidden ones too.
std::set<std::string> entries_of(const fs::path& directory) {
    std::set<std::string> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        entries.insert(entry.path().filename().string());
    }
    return entries;
}

// The files a run wrote into directory, each with its bytes.
std::map<std::string, std::string> files_in(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            files[entry.path().filename().string()] = read_file_bytes(entry.path());
        }
    }
    return files;
}

TEST(Faults, AFailedOutputFileLeavesEveryOldFileAndNoSummary) {
    // The directory holds the complete set of an earlier run; one of the new files cannot be
    // written (a full disk: a link to /dev/full) or put in place (a directory stands there).
    // Whichever it is, on one thread or four, the run ends with status 1 naming it, and every
    // other file keeps its old bytes. A directory is found before anything is counted.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "this system has no /dev/full";
    const std::string old_configuration = "4 4 1\n6 2 -1\n2 2 -1\n8 1 1\n";
    struct case_ {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> blocked;  // the first is the one named
        blocker kind;
        std::string error;
    };
    const std::vector<std::string> errors = {"--errors"};
    const std::vector<std::string> profiles = {"--profiles"};
    const case_ cases[] = {
        {"full disk at the first result",
         {},
         {"pp00"},
         blocker::full_disk,
         "Error: unable to write pp00\n"},
        {"full disk at the last result",
         {},
         {"pm_simmet00"},
         blocker::full_disk,
         "Error: unable to write pm_simmet00\n"},
        {"directory in place of the third result",
         {},
         {"pm00"},
         blocker::directory,
         "Error: unable to open pm00\n"},
        {"directory in place of an error file",
         errors,
         {"mm_err00"},
         blocker::directory,
         "Error: unable to open mm_err00\n"},
        {"full disk at an error file",
         errors,
         {"pm_err00"},
         blocker::full_disk,
         "Error: unable to write pm_err00\n"},
        {"directories in place of two profile files",
         profiles,
         {"mm_cut_x00", "pm_angular00"},
         blocker::directory,
         "dislocorr error: unable to write the profile file mm_cut_x00\n"},
        {"full disk at the last profile file",
         profiles,
         {"pm_simmet_cut_y00"},
         blocker::full_disk,
         "dislocorr error: unable to write the profile file pm_simmet_cut_y00\n"},
    };
    for (const case_& c : cases) {
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.name) + ", --threads " + threads);
            std::vector<std::string> words = {"--threads", threads};
            words.insert(words.end(), c.options.begin(), c.options.end());
            for (const char* word : {"10", "10", "5", "5", "conf.txt", "conf.txt"}) {
                words.emplace_back(word);
            }
            // The earlier run's set, and what the new run prints before its summary.
            const temporary_directory clean;
            write_configuration(clean.path());
            const process_result complete =
                run_process(DISLOCORR_BINARY, "dislocorr", words, clean.path());
            ASSERT_EQ(0, complete.status) << complete.err;
            const std::string before_summary =
                complete.out.substr(0, complete.out.find("File-ok sz"));

            const temporary_directory work;
            write_file_bytes(work.path() / "conf.txt", old_configuration);
            ASSERT_EQ(0, run_process(DISLOCORR_BINARY, "dislocorr", words, work.path()).status);
            write_configuration(work.path());
            std::map<std::string, std::string> old_files = files_in(work.path());
            for (const std::string& name : c.blocked) {
                fs::remove(work.path() / name);
                old_files.erase(name);
                if (c.kind == blocker::full_disk) {
                    fs::create_symlink("/dev/full", work.path() / name);
                } else {
                    fs::create_directory(work.path() / name);
                }
            }
            const std::set<std::string> entries_before = entries_of(work.path());

            const process_result result =
                run_process(DISLOCORR_BINARY, "dislocorr", words, work.path());
            EXPECT_EQ(1, result.status);
            EXPECT_EQ(c.error, result.err);
            const std::string& expected_out = c.kind == blocker::directory ? "" : before_summary;
            EXPECT_TRUE(result.out == expected_out)
                << "standard output: " << first_difference(expected_out, result.out);
            for (const auto& [name, bytes] : files_in(work.path())) {
                EXPECT_TRUE(old_files.at(name) == bytes) << name << " is not its old content";
            }
            EXPECT_EQ(entries_before, entries_of(work.path()));
        }
    }
}

TEST(Faults, ResultNamesThatAreLinksStayLinksToTheNewContent) {
    const temporary_directory clean;
    write_configuration(clean.path());
    ASSERT_EQ(0, run_process(DISLOCORR_BINARY, "dislocorr", arguments, clean.path()).status);

    const temporary_directory work;
    write_configuration(work.path());
    fs::create_directory(work.path() / "kept");
    write_file_bytes(work.path() / "kept/pm", "old");
    const std::pair<const char*, const char*> links[] = {
        {"pp00", "nothere"}, {"mm00", "kept/mm"}, {"pm00", "kept/pm"}};
    for (const auto& [name, target] : links) fs::create_symlink(target, work.path() / name);
    const process_result result =
        run_process(DISLOCORR_BINARY, "dislocorr", arguments, work.path());
    ASSERT_EQ(0, result.status) << result.err;
    for (const auto& [name, target] : links) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_symlink(work.path() / name));
        EXPECT_EQ(read_file_bytes(clean.path() / name), read_file_bytes(work.path() / target));
    }
}

TEST(Faults, ErrorFilesOfAnEarlierRunGoWhenThisRunCanHaveNone) {
    // With one valid file there are no standard errors; the error files of an earlier run would
    // otherwise stand beside maps they do not belong to, and plot-maps would mask with them.
    const temporary_directory work;
    write_configuration(work.path());
    ASSERT_EQ(0,
              run_process(DISLOCORR_BINARY, "dislocorr",
                          {"--errors", "10", "10", "5", "5", "conf.txt", "conf.txt"}, work.path())
                  .status);
    fs::remove(work.path() / "mm_err00");
    const process_result result = run_process(
        DISLOCORR_BINARY, "dislocorr", {"--errors", "10", "10", "5", "5", "conf.txt"}, work.path());
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(
        "dislocorr warning: --errors needs at least two valid files: no standard errors, no "
        "error files\n"
        "dislocorr warning: removed pp_err00, pm_err00, pp_simmet_err00, mm_simmet_err00, "
        "pm_simmet_err00 of an earlier run, which do not belong to these maps\n",
        result.err);
    std::set<std::string> expected = {"conf.txt"};
    expected.insert(result_files.begin(), result_files.end());
    EXPECT_EQ(expected, entries_of(work.path()));
}

TEST(Faults, ASecondRunInADirectoryWhereOneRunsIsRefused) {
    const temporary_directory work;
    write_configuration(work.path());
    for (const std::string& name : result_files) write_file_bytes(work.path() / name, "old");
    {
        // This process stands for a run that writes its results there.
        const results_lock holder(work.path().string());
        ASSERT_EQ(results_lock::state::locked, holder.outcome());
        const process_result refused =
            run_process(DISLOCORR_BINARY, "dislocorr", arguments, work.path());
        EXPECT_EQ(1, refused.status);
        EXPECT_EQ("", refused.out);
        EXPECT_EQ("dislocorr error: another run (process " + std::to_string(::getpid()) +
                      ") writes its results into this directory; wait for it to end or start "
                      "this one in another directory\n",
                  refused.err);
        for (const std::string& name : result_files) {
            EXPECT_EQ("old", read_file_bytes(work.path() / name)) << name;
        }
    }
    const process_result after = run_process(DISLOCORR_BINARY, "dislocorr", arguments, work.path());
    EXPECT_EQ(0, after.status) << after.err;
    EXPECT_NE("old", read_file_bytes(work.path() / "pp00"));
}

TEST(Faults, TwoRunsStartedTogetherNeverMixTheirResults) {
    // Two runs of different snapshots started at once in one directory: each ends complete or
    // refused, and the directory holds the whole set of one of them.
    const temporary_directory root;
    write_file_bytes(root.path() / "a.txt", grid_records(400));
    write_file_bytes(root.path() / "b.txt", grid_records(300));
    const auto words_for = [&root](const char* file) {
        return std::vector<std::string>{
            "--threads", "2", "10", "10", "300", "300", (root.path() / file).string()};
    };
    const std::vector<std::string> words[] = {words_for("a.txt"), words_for("b.txt")};
    std::vector<std::map<std::string, std::string>> sets;
    for (const char* name : {"A", "B"}) {
        const fs::path directory = root.path() / name;
        fs::create_directory(directory);
        ASSERT_EQ(0,
                  run_process(DISLOCORR_BINARY, "dislocorr", words[sets.size()], directory).status);
        sets.push_back(files_in(directory));
    }
    ASSERT_NE(sets[0].at("pp00"), sets[1].at("pp00"));
    fs::create_directory(root.path() / "trials");
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const fs::path directory = root.path() / "trials" / std::to_string(trial);
        fs::create_directory(directory);
        const pid_t first = start_run(directory, words[0]);
        const pid_t second = start_run(directory, words[1]);
        int statuses[2] = {};
        ::waitpid(first, &statuses[0], 0);
        ::waitpid(second, &statuses[1], 0);
        for (const int status : statuses) {
            EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1))
                << "status " << status;
        }
        EXPECT_TRUE(WEXITSTATUS(statuses[0]) == 0 || WEXITSTATUS(statuses[1]) == 0);
        const std::map<std::string, std::string> left = files_in(directory);
        EXPECT_TRUE(left == sets[0] || left == sets[1]) << "the results of the two runs are mixed";
        EXPECT_EQ(result_files.size(), entries_of(directory).size());
    }
}

TEST(Faults, ResultFilesGetTheModesTheUmaskGives) {
    // Thirty-six files written on threads: every one has 0666 less the umask.
    for (const char* mask : {"022", "077"}) {
        SCOPED_TRACE(std::string("umask ") + mask);
        const temporary_directory work;
        write_configuration(work.path());
        const process_result result =
            run_process("/bin/sh", "sh",
                        {"-c", std::string("umask ") + mask + R"(; exec "$0" "$@")",
                         DISLOCORR_BINARY, "--threads", "8", "--errors", "--profiles", "10", "10",
                         "5", "5", "conf.txt", "conf.txt"},
                        work.path());
        ASSERT_EQ(0, result.status) << result.err;
        const mode_t expected = 0666 & ~static_cast<mode_t>(std::stoi(mask, nullptr, 8));
        int checked = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(work.path())) {
            if (entry.path().filename() == "conf.txt") continue;
            struct stat status {};
            ASSERT_EQ(0, ::stat(entry.path().c_str(), &status));
            EXPECT_EQ(expected, status.st_mode & 07777) << entry.path().filename();
            ++checked;
        }
        EXPECT_EQ(36, checked);
    }
}

TEST(Faults, ResultFilesAreWholeOldOrWholeNewWhateverSignalStopsTheRun) {
    // A mesh whose six files take some milliseconds to write, so that the signals land where
    // they are meant to.
    const std::vector<std::string> run_arguments = {"--threads", "2",   "10",      "10",
                                                    "600",       "600", "conf.txt"};
    const std::string old_configuration = "1 1 1\n3 1 -1\n2 4 1\n7.5 2 -2\n";
    const std::string new_configuration = "4 4 1\n6 2 -1\n2 2 -1\n8 1 1\n";
    const auto results_of = [&](const std::string& configuration) {
        const temporary_directory directory;
        write_file_bytes(directory.path() / "conf.txt", configuration);
        const process_result result =
            run_process(DISLOCORR_BINARY, "dislocorr", run_arguments, directory.path());
        EXPECT_EQ(0, result.status) << result.err;
        std::vector<std::string> contents;
        for (const std::string& name : result_files) {
            contents.push_back(read_file_bytes(directory.path() / name));
        }
        return contents;
    };
    const std::vector<std::string> old_results = results_of(old_configuration);
    const std::vector<std::string> new_results = results_of(new_configuration);

    // Whether the writing of a result has begun, whichever way it is written: the file itself
    // is no longer the one it was (another inode or size), or a hidden file of its name beside
    // it has content.
    const auto writing_begun = [](const fs::path& directory, const std::string& result,
                                  const struct stat& before) {
        struct stat now {};
        if (::stat((directory / result).c_str(), &now) != 0 || now.st_ino != before.st_ino ||
            now.st_size != before.st_size) {
            return true;
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
            const std::string name = entry.path().filename().string();
            std::error_code error;
            if (name.rfind("." + result + ".", 0) == 0 && fs::file_size(entry.path(), error) > 0) {
                return true;
            }
        }
        return false;
    };
    // At the start, once the first result is being written, and once the third is, when the
    // first two are done.
    const char* const moments[] = {"", "pp00", "pm00"};
    for (const int signal_number : {SIGINT, SIGTERM, SIGKILL}) {
        for (const std::string when : moments) {
            SCOPED_TRACE("signal " + std::to_string(signal_number) +
                         (when.empty() ? " at the start" : " while " + when + " is written"));
            const temporary_directory work;
            write_file_bytes(work.path() / "conf.txt", new_configuration);
            for (std::size_t k = 0; k < result_files.size(); ++k) {
                write_file_bytes(work.path() / result_files[k], old_results[k]);
            }
            struct stat before {};
            ASSERT_EQ(0, ::stat((work.path() / (when.empty() ? "pp00" : when)).c_str(), &before));
            const pid_t pid = start_run(work.path(), run_arguments);
            int status = 0;
            // A run that ends before the moment is reached leaves nothing to signal.
            bool ended = false;
            while (!ended && !when.empty() && !writing_begun(work.path(), when, before)) {
                ended = ::waitpid(pid, &status, WNOHANG) == pid;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (!ended) {
                ::kill(pid, signal_number);
                ::waitpid(pid, &status, 0);
            }
            EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                        (WIFSIGNALED(status) && WTERMSIG(status) == signal_number));

            std::vector<std::string> now;
            for (std::size_t k = 0; k < result_files.size(); ++k) {
                now.push_back(read_file_bytes(work.path() / result_files[k]));
                EXPECT_TRUE(now[k] == old_results[k] || now[k] == new_results[k])
                    << result_files[k] << " is neither its old nor its new content";
            }
            // A signal that can be caught waits for the renames: the set is all old or all new.
            if (signal_number != SIGKILL) {
                EXPECT_TRUE(now == old_results || now == new_results) << "old and new are mixed";
            }
            // Only a signal that cannot be caught may leave temporaries behind.
            for (const fs::directory_entry& entry : fs::directory_iterator(work.path())) {
                const std::string name = entry.path().filename().string();
                if (signal_number == SIGKILL && name.front() == '.') continue;
                EXPECT_TRUE(name == "conf.txt" ||
                            std::find(result_files.begin(), result_files.end(), name) !=
                                result_files.end())
                    << name << " left behind";
            }
            // What a killed run leaves, its lock file among it, holds up no later run.
            if (signal_number == SIGKILL) {
                const process_result next =
                    run_process(DISLOCORR_BINARY, "dislocorr", run_arguments, work.path());
                EXPECT_EQ(0, next.status) << next.err;
                EXPECT_EQ(new_results[0], read_file_bytes(work.path() / "pp00"));
            }
        }
    }
}

TEST(Faults, DirectoryWhereNoResultCanBeCreatedStopsTheRunBeforeCounting) {
    // Even root cannot create files in /proc; the run must say so before it reads anything.
    if (!fs::is_directory("/proc/self")) GTEST_SKIP() << "this system has no /proc";
    const temporary_directory inputs;
    write_configuration(inputs.path());
    const process_result result =
        run_process(DISLOCORR_BINARY, "dislocorr",
                    {"10", "10", "5", "5", (inputs.path() / "conf.txt").string()}, "/proc");
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("Error: unable to open pp00\n", result.err);
}

TEST(Faults, MeshBeyondTheMemoryIsRefusedBeforeAnythingIsRead) {
    if (testing_support::sanitized_build) {
        GTEST_SKIP() << "a sanitizer's shadow memory is beyond any address-space limit";
    }
    // 25 million cells need about 1.3 GB on one thread: six maps and a file's counts.
    // A file that is a FIFO nobody writes would hang a run that reads it.
    const temporary_directory work;
    ASSERT_EQ(0, ::mkfifo((work.path() / "ff").c_str(), 0600));
    constrained_request request{.binary = DISLOCORR_BINARY,
                                .arguments = {"--threads", "1", "10", "10", "5000", "5000", "ff"},
                                .working_directory = work.path(),
                                .limits = {{RLIMIT_AS, rlim_t{1} << 30}}};
    request.time_limit = std::chrono::seconds(20);
    const constrained_outcome outcome = testing_support::run_constrained(request);
    EXPECT_FALSE(outcome.timed_out) << "the run read its file";
    EXPECT_EQ(1, outcome.status);
    EXPECT_EQ("", outcome.out);
    EXPECT_EQ(
        "dislocorr error: a 5000 x 5000 mesh needs about 1.3 GB of memory on 1 thread, more "
        "than the 1.1 GB of the address-space limit\n",
        outcome.err);
}

TEST(Faults, FatalErrorComesAfterThePrintedLinesOnAMergedStream) {
    if (testing_support::sanitized_build) {
        GTEST_SKIP() << "a sanitizer's shadow memory is beyond any address-space limit";
    }
    // Thirty million copies of one record need more than the address space allows; the count
    // lines are buffered by then and must reach the stream before the error.
    const temporary_directory work;
    write_file_bytes(work.path() / "conf.txt", "1 1 30000000\n");
    constrained_request request{.binary = DISLOCORR_BINARY,
                                .arguments = {"--threads", "1", "--max-copies", "100000000", "10",
                                              "10", "8", "8", "conf.txt"},
                                .working_directory = work.path(),
                                .limits = {{RLIMIT_AS, rlim_t{512} << 20}},
                                .merge_streams = true};
    const constrained_outcome outcome = testing_support::run_constrained(request);
    EXPECT_EQ(1, outcome.status);
    EXPECT_EQ(
        "Nr. of dislocations:\t1\nDislocation density:\t0.01\ndislocorr error: out of "
        "memory\n",
        outcome.out);
}

}  // namespace
}  // namespace dislocorr
