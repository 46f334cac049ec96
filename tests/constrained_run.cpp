/*
 * Forks a child that sets up its own directory, streams and limits and then becomes the binary,
 * while the parent feeds the pipe, polls for the end and collects the output from files.
 * Everything that allocates, such as the paths and the argument vector, is built before the fork.
 * A setup step that fails ends the child with 126 and a failed exec with 127, so both reach the
 * caller as ordinary exit statuses.
 */
#include "constrained_run.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "process_runner.hpp"

namespace dislocorr::testing_support {
namespace {

// Everything between fork and exec must be async-signal-safe: the test process has threads.
[[noreturn]] void exec_child(const constrained_request& request, char* const* argv,
                             const char* out_path, const char* err_path, int pipe_read,
                             int pipe_write) {
    // First, so that a relative input path or binary path is resolved in the requested directory.
    if (::chdir(request.working_directory.c_str()) != 0) ::_exit(126);
    switch (request.input) {
        case input_kind::null_device:
        case input_kind::path: {
            const char* path =
                request.input == input_kind::path ? request.input_text.c_str() : "/dev/null";
            const int fd = ::open(path, O_RDONLY);
            if (fd < 0 || ::dup2(fd, 0) < 0) ::_exit(126);
            // If descriptor 0 was free, open returns 0 itself and closing it would lose the input
            // just set up.
            if (fd != 0) ::close(fd);
            break;
        }
        // The child's copy of the write end has to go too: while it stays open, a read from the
        // pipe never finds the end of the input.
        case input_kind::pipe:
            if (::dup2(pipe_read, 0) < 0) ::_exit(126);
            ::close(pipe_read);
            ::close(pipe_write);
            break;
        case input_kind::closed:
            ::close(0);
            break;
    }
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::dup2(out, 1) < 0) ::_exit(126);
    if (request.merge_streams) {
        // Both descriptors share one file offset, so the streams land in the order written and do
        // not overwrite each other.
        if (::dup2(1, 2) < 0) ::_exit(126);
    } else {
        const int err = ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    }
    // Set last, so that the opens above are not subject to them; exec keeps them for the binary.
    for (const resource_limit& limit : request.limits) {
        const rlimit value{limit.value, limit.value};
        if (::setrlimit(limit.resource, &value) != 0) ::_exit(126);
    }
    ::execv(request.binary.c_str(), argv);
    ::_exit(127);
}

}  // namespace

constrained_outcome run_constrained(const constrained_request& request) {
    // A child that ends without reading its pipe must fail the write, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    const temporary_directory capture;
    const std::string out_path = (capture.path() / "out").string();
    const std::string err_path = (capture.path() / "err").string();

    std::vector<std::string> words{"dislocorr"};
    words.insert(words.end(), request.arguments.begin(), request.arguments.end());
    // Pointers into words, which must not change from here until the fork; execv needs the null at
    // the end.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int pipe_ends[2] = {-1, -1};
    if (request.input == input_kind::pipe && ::pipe(pipe_ends) != 0) {
        throw std::runtime_error("cannot create a pipe");
    }
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
        exec_child(request, argv.data(), out_path.c_str(), err_path.c_str(), pipe_ends[0],
                   pipe_ends[1]);
    }

    std::thread feeder;
    if (request.input == input_kind::pipe) {
        ::close(pipe_ends[0]);
        // A thread, because a text larger than the pipe's buffer blocks the writer until the child
        // reads, and the time limit below must still be watched. The text is captured by
        // reference, which the join before the return allows.
        feeder = std::thread([fd = pipe_ends[1], &text = request.input_text] {
            std::size_t done = 0;
            while (done < text.size()) {
                const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
                // A write may take only part of the text; once the child is gone it fails and ends
                // the loop.
                if (written <= 0) break;
                done += static_cast<std::size_t>(written);
            }
            ::close(fd);
        });
    }

    constrained_outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + request.time_limit;
    int status = 0;
    // With WNOHANG, 0 means the child still runs. After a kill the blocking wait reaps it and
    // fills status: SIGKILL is 9, so the outcome is 128 + 9 = 137.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            outcome.timed_out = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joined only once the child has ended, as that releases a write still blocked on a full pipe.
    if (feeder.joinable()) feeder.join();
    if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.status = 128 + WTERMSIG(status);
    outcome.out = read_file_bytes(out_path);
    if (!request.merge_streams) outcome.err = read_file_bytes(err_path);
    return outcome;
}

}  // namespace dislocorr::testing_support
