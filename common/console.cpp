#include "common/console.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace dislocorr {

void write_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void flush_out() {
    std::fflush(stdout);
}

bool out_complete() {
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

void write_err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void warn(std::string_view invocation_name, std::string_view message) {
    std::string line(invocation_name);
    line += " warning: ";
    line += message;
    line += '\n';
    write_err(line);
}

void fatal(std::string_view invocation_name, std::string_view message) {
    std::string line(invocation_name);
    line += " error: ";
    line += message;
    line += '\n';
    write_err(line);
    exit_process(1);
}

void exit_process(int status) {
    std::fflush(stdout);
    std::exit(status);
}

}  // namespace dislocorr
