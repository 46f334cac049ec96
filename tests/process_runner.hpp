// Runs the built dislocorr binary for end-to-end tests: in a chosen working directory, with
// argument 0 set to a fixed invocation name, capturing standard output, standard error and the
// two merged on one pipe (the interleaving a user sees with 2>&1).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dislocorr::testing_support {

struct process_result {
    int status = -1;     // exit status, or 128 + signal number
    std::string out;     // standard output alone
    std::string err;     // standard error alone
    std::string merged;  // both streams on one pipe, from a second run
};

// Runs binary with argv[0] = invocation_name and the given arguments in working_directory, twice:
// once with separate streams and once with both streams on one pipe. standard_input, when not
// empty, is the path of a file given as standard input. Both runs must give the same status.
process_result run_process(const std::string& binary, const std::string& invocation_name,
                           const std::vector<std::string>& arguments,
                           const std::filesystem::path& working_directory,
                           const std::string& standard_input = "");

// One run of binary (argv[0] = invocation_name) in working_directory with standard input from
// standard_input (empty: /dev/null), standard output written to out_file and standard error to
// err_file; an empty err_file sends standard error to the same open file, as a shell's 2>&1.
struct spawn_request {
    std::string binary;
    std::string invocation_name;
    std::vector<std::string> arguments;
    std::filesystem::path working_directory;
    std::string standard_input;
    std::filesystem::path out_file;
    std::filesystem::path err_file;
};

struct spawn_outcome {
    int status = -1;        // exit status, or 128 + signal number
    long peak_rss_kib = 0;  // of this child alone
};

// Runs the request to its end; throws when the binary cannot be started.
spawn_outcome spawn_and_wait(const spawn_request& request);

// A fresh, empty directory under the system's temporary directory, removed when destroyed.
class temporary_directory {
  public:
    temporary_directory();
    ~temporary_directory();
    temporary_directory(const temporary_directory&) = delete;
    temporary_directory& operator=(const temporary_directory&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Enters a directory for its lifetime: a run's files are named relative to where it runs.
class working_directory {
  public:
    explicit working_directory(const std::filesystem::path& path)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~working_directory() { std::filesystem::current_path(previous_); }
    working_directory(const working_directory&) = delete;
    working_directory& operator=(const working_directory&) = delete;

  private:
    std::filesystem::path previous_;
};

std::string read_file_bytes(const std::filesystem::path& file);
void write_file_bytes(const std::filesystem::path& file, const std::string& bytes);

// The first line where two texts differ, for readable failure messages.
std::string first_difference(const std::string& expected, const std::string& actual);

}  // namespace dislocorr::testing_support
