/*
 * Starts child processes with posix_spawn, waits for them and hands back their status and output,
 * next to small file helpers for the tests. The output travels through files: the child writes
 * into a temporary_directory, and only after it has ended are the bytes read back, so a long
 * output cannot block it as a full pipe would.
 */
#include "process_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// unistd.h declares it only for _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace dislocorr::testing_support {
namespace {}  // namespace

spawn_outcome spawn_and_wait(const spawn_request& request) {
    std::vector<std::string> words{request.invocation_name};
    words.insert(words.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    // argv holds pointers into the strings of words, so words must stay alive and unchanged until
    // posix_spawn has returned.
    argv.reserve(words.size() + 1);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they were added. With the directory change first,
    // relative input and output names are resolved in working_directory.
    posix_spawn_file_actions_addchdir_np(&actions, request.working_directory.c_str());
    const std::string input = request.standard_input.empty() ? "/dev/null" : request.standard_input;
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, request.out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Duplicating descriptor 1 makes both streams share one file offset, so their writes follow
    // each other. Opening the same file twice would give two offsets, and the streams would
    // overwrite each other.
    if (request.err_file.empty()) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, request.err_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = 0;
    const int failed =
        posix_spawn(&pid, request.binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. The actions are already destroyed here, so the
    // throw leaks nothing.
    if (failed != 0) throw std::runtime_error("cannot start " + request.binary);

    spawn_outcome outcome;
    int status = 0;
    rusage usage{};
    // wait4 reports this child's own peak memory, not that of every child so far.
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    // As in a shell: a child ended by signal 11 gives 139.
    if (WIFSIGNALED(status)) outcome.status = 128 + WTERMSIG(status);
    outcome.peak_rss_kib = usage.ru_maxrss;
    return outcome;
}

process_result run_process(const std::string& binary, const std::string& invocation_name,
                           const std::vector<std::string>& arguments,
                           const std::filesystem::path& working_directory,
                           const std::string& standard_input) {
    // Captures go to a directory of their own, so they don't mix with the files the run leaves in
    // working_directory.
    const temporary_directory capture;
    const std::filesystem::path out = capture.path() / "out";
    const std::filesystem::path err = capture.path() / "err";
    const std::filesystem::path merged = capture.path() / "merged";
    process_result result;
    result.status = spawn_and_wait({binary, invocation_name, arguments, working_directory,
                                    standard_input, out, err})
                        .status;
    result.out = read_file_bytes(out);
    result.err = read_file_bytes(err);
    // The second run starts in the same working_directory and finds what the first one left there,
    // so the program must give the same status over its own earlier results.
    const int merged_status =
        spawn_and_wait(
            {binary, invocation_name, arguments, working_directory, standard_input, merged, {}})
            .status;
    result.merged = read_file_bytes(merged);
    if (merged_status != result.status) {
        throw std::runtime_error(
            "exit status differs between runs: " + std::to_string(result.status) + " and " +
            std::to_string(merged_status));
    }
    return result;
}

temporary_directory::temporary_directory() {
    std::random_device entropy;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << "dislocorr-test-" << ::getpid() << "-" << std::hex << entropy();
        const std::filesystem::path candidate = base / name.str();
        // create_directory returns false when the name already exists, which leads to another
        // random name; other failures throw at once.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

temporary_directory::~temporary_directory() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as an empty string, so callers can poll for one that doesn't
// exist yet.
std::string read_file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file_bytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string first_difference(const std::string& expected, const std::string& actual) {
    std::istringstream e(expected);
    std::istringstream a(actual);
    std::string el;
    std::string al;
    for (int line = 1;; ++line) {
        const bool has_e = static_cast<bool>(std::getline(e, el));
        const bool has_a = static_cast<bool>(std::getline(a, al));
        if (!has_e && !has_a) {
            // getline drops the newline, so "a\n" and "a" match line by line and only the whole
            // comparison tells them apart.
            return expected == actual ? "no difference" : "difference in line endings";
        }
        if (!has_e || !has_a || el != al) {
            return "line " + std::to_string(line) + ": expected \"" + (has_e ? el : "<end>") +
                   "\", got \"" + (has_a ? al : "<end>") + "\"";
        }
    }
}

}  // namespace dislocorr::testing_support
