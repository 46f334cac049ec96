// Runs the built tool as a child process under conditions that the scenario folders cannot set
// up: resource limits (threads or memory the system will not give), a standard input that is a
// pipe, a closed descriptor or a directory, and a time limit after which the child is killed, so
// that a hang fails its test instead of stalling the suite.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace dislocorr::testing_support {

struct resource_limit {
    int resource;  // RLIMIT_AS, RLIMIT_STACK, ...
    rlim_t value;  // soft and hard limit
};

enum class input_kind {
    null_device,  // /dev/null
    pipe,         // a pipe that receives input_text and is then closed
    path,         // the file or directory named by input_text, opened for reading
    closed,       // no descriptor 0 at all, as a shell's <&-
};

struct constrained_request {
    std::string binary;
    std::vector<std::string> arguments;  // after argv[0], which is "dislocorr"
    std::filesystem::path working_directory;
    std::vector<resource_limit> limits{};
    input_kind input = input_kind::null_device;
    std::string input_text{};
    bool merge_streams = false;  // standard error on the descriptor of standard output (2>&1)
    std::chrono::milliseconds time_limit = std::chrono::seconds(60);
};

struct constrained_outcome {
    int status = -1;  // exit status, or 128 + signal number
    bool timed_out = false;
    std::string out;  // standard output, or both streams when merged
    std::string err;
};

constrained_outcome run_constrained(const constrained_request& request);

// Whether this build runs under a sanitizer, whose shadow memory no address-space limit allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif
#else
inline constexpr bool sanitized_build = false;
#endif

}  // namespace dislocorr::testing_support
