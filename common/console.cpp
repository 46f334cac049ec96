#include "common/console.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace dislocorr {
namespace {

// Released text is written once this much has gathered, or once this long has passed since the
// last write: enough for a progress display to look live.
constexpr std::size_t released_bytes_written = std::size_t{1} << 16;
constexpr std::chrono::milliseconds released_interval{50};

stream_switch_hook switch_hook = nullptr;
int last_fd = 0;  // the stream that received the latest bytes

// Standard output's text not yet written: the first `released` bytes are before the latest flush
// point, the rest after it. Only released text may reach the stream before standard-error text.
std::mutex out_mutex;
std::string out_text;
std::size_t released = 0;
std::chrono::steady_clock::time_point last_out_write{};
bool exit_flush_registered = false;

void before_bytes_reach(int fd) {
    if (switch_hook != nullptr && last_fd != 0 && last_fd != fd) switch_hook(last_fd, fd);
    last_fd = fd;
}

// Writes the released text; out_mutex is held.
void write_released() {
    if (released == 0) return;
    before_bytes_reach(1);
    std::fwrite(out_text.data(), 1, released, stdout);
    std::fflush(stdout);
    out_text.erase(0, released);
    released = 0;
    last_out_write = std::chrono::steady_clock::now();
}

void write_everything() {
    const std::lock_guard<std::mutex> lock(out_mutex);
    released = out_text.size();
    write_released();
    std::fflush(stdout);
}

}  // namespace

void set_stream_switch_hook(stream_switch_hook hook) {
    switch_hook = hook;
}

void write_out(std::string_view text) {
    const std::lock_guard<std::mutex> lock(out_mutex);
    if (!exit_flush_registered) {
        // A return from main ends the process without exit_process: the text still goes out.
        std::atexit(write_everything);
        exit_flush_registered = true;
    }
    out_text += text;
}

void flush_out() {
    write_everything();
}

void release_out() {
    const std::lock_guard<std::mutex> lock(out_mutex);
    released = out_text.size();
    if (released >= released_bytes_written ||
        std::chrono::steady_clock::now() - last_out_write >= released_interval) {
        write_released();
    }
}

bool out_complete() {
    write_everything();
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

void write_err(std::string_view text) {
    {
        // Text after the latest flush point reaches standard output only after these bytes.
        const std::lock_guard<std::mutex> lock(out_mutex);
        write_released();
    }
    before_bytes_reach(2);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Alike in type by their meaning: the program's name and the message, the two parts of every
// diagnostic. NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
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

// Alike in type by their meaning: the program's name and the message, the two parts of every
// diagnostic. NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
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
    void flush_out() override { release_out(); }
    void show_out() override {
        const std::lock_guard<std::mutex> lock(out_mutex);
        write_released();
    }
    void write_err(std::string_view text) override { dislocorr::write_err(text); }
};

}  // namespace

console_sink& process_console() {
    static standard_streams streams;
    return streams;
}

}  // namespace dislocorr
