// Console output of the run. Standard output is buffered and flushed only where the run says so,
// so that a user who merges both streams on one pipe sees the same interleaving on every machine;
// standard error reaches the terminal at once.
#pragma once

#include <string>
#include <string_view>

namespace dislocorr {

void write_out(std::string_view text);
void flush_out();

// Flushes standard output and tells whether everything written to it so far arrived (not so on
// a full disk or a closed stream).
bool out_complete();

// Writes text to standard error immediately.
void write_err(std::string_view text);

// The warnings and errors of the run start with the invocation name, so a long log can be grepped.
// warning_line is "<invocation name> warning: <message>\n", for text collected before it is
// written; warn writes it to standard error.
std::string warning_line(std::string_view invocation_name, std::string_view message);
void warn(std::string_view invocation_name, std::string_view message);

// Flushes standard output, writes "<invocation name> error: <message>" and ends the process with
// status 1.
[[noreturn]] void fatal(std::string_view invocation_name, std::string_view message);

// Called, once a hook is set, just before bytes reach one stream's file descriptor (1 or 2) when
// the other stream received the previous bytes. A launcher that forwards the two streams through
// separate channels (mpirun does) can reorder them; the hook gives it time to catch up.
using stream_switch_hook = void (*)(int previous_fd, int next_fd);
void set_stream_switch_hook(stream_switch_hook hook);

// Ends the process with the given status after flushing standard output.
[[noreturn]] void exit_process(int status);

}  // namespace dislocorr
