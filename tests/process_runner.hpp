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

std::string read_file_bytes(const std::filesystem::path& file);
void write_file_bytes(const std::filesystem::path& file, const std::string& bytes);

// The first line where two texts differ, for readable failure messages.
std::string first_difference(const std::string& expected, const std::string& actual);

}  // namespace dislocorr::testing_support
