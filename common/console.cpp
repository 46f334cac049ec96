#include "common/console.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace dislocorr {
namespace {

stream_switch_hook switch_hook = nullptr;
int last_fd = 0;            // the stream that received the latest bytes
bool out_buffered = false;  // standard output holds bytes not yet flushed

void before_bytes_reach(int fd) {
    if (switch_hook != nullptr && last_fd != 0 && last_fd != fd) switch_hook(last_fd, fd);
    last_fd = fd;
}

}  // namespace

void set_stream_switch_hook(stream_switch_hook hook) {
    switch_hook = hook;
}

void write_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!text.empty()) out_buffered = true;
}

void flush_out() {
    if (out_buffered) before_bytes_reach(1);
    out_buffered = false;
    std::fflush(stdout);
}

bool out_complete() {
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

void write_err(std::string_view text) {
    // Bytes still buffered for standard output reach it only at its next flush, after these.
    before_bytes_reach(2);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string warning_line(std::string_view invocation_name, std::string_view message) {
    std::string line(invocation_name);
    line += " warning: ";
    line += message;
    line += '\n';
    return line;
}

void warn(std::string_view invocation_name, std::string_view message) {
    write_err(warning_line(invocation_name, message));
}

void fatal(std::string_view invocation_name, std::string_view message, int status) {
    // The lines buffered so far happened before the error: on a merged stream they come first.
    flush_out();
    std::string line(invocation_name);
    line += " error: ";
    line += message;
    line += '\n';
    write_err(line);
    exit_process(status);
}

void exit_process(int status) {
    flush_out();
    std::exit(status);
}

namespace {

class standard_streams final : public console_sink {
  public:
    void write_out(std::string_view text) override { dislocorr::write_out(text); }
    void flush_out() override { dislocorr::flush_out(); }
    void write_err(std::string_view text) override { dislocorr::write_err(text); }
};

}  // namespace

console_sink& process_console() {
    static standard_streams streams;
    return streams;
}

}  // namespace dislocorr
