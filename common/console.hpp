// Console output of the run. Standard output is held back until the run marks a flush point, so
// that a user who merges both streams on one pipe sees the same interleaving on every machine;
// standard error reaches the terminal at once. What a flush point releases reaches standard
// output before the next standard-error text, when much has gathered, when a short interval has
// passed since the last write, or when the run is about to wait: a run of thousands of small files
// then makes a few write calls instead of four per file, with the same bytes in the same order.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace dislocorr {

void write_out(std::string_view text);
// Writes everything written so far to standard output now.
void flush_out();
// A flush point: the text written so far is released (see above) but may stay buffered.
void release_out();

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
// the status.
[[noreturn]] void fatal(std::string_view invocation_name, std::string_view message, int status = 1);

// Called, once a hook is set, just before bytes reach one stream's file descriptor (1 or 2) when
// the other stream received the previous bytes. A launcher that forwards the two streams through
// separate channels (mpirun does) can reorder them; the hook gives it time to catch up.
using stream_switch_hook = void (*)(int previous_fd, int next_fd);
void set_stream_switch_hook(stream_switch_hook hook);

// Ends the process with the given status after flushing standard output.
[[noreturn]] void exit_process(int status);

// Where the console text of a run goes. The command line's sink is the process's two streams;
// a library caller's sink may turn the warnings into its own and drop the progress. The run calls
// it only from the thread that started the run.
class console_sink {
  public:
    // Progress, counts and the summary: standard output, buffered up to the next flush point.
    virtual void write_out(std::string_view text) = 0;
    // A flush point: the text so far comes before any later warning on a merged stream, and is
    // shown soon.
    virtual void flush_out() = 0;
    // The run is about to wait (for a file still being counted, for a pipe, for a long count):
    // the text released by the flush points is shown now, as live progress.
    virtual void show_out() {}
    // Warnings: standard error, at once. One call holds one or more whole warnings.
    virtual void write_err(std::string_view text) = 0;

  protected:
    ~console_sink() = default;
};

// The sink of the process's standard streams, with the flush points of the functions above.
console_sink& process_console();

// A failure that ends a run. The command line prints "<invocation name> error: <what()>" and
// ends with status(); a library caller catches it and reports it in its own way, by cause.
class run_error : public std::runtime_error {
  public:
    enum class cause {
        no_valid_files,     // no configuration of the run could be opened
        unresolved_counts,  // pair counts asked for that the estimates cannot give exactly
        input_warning,      // --strict, and a warning about an input file
    };
    run_error(cause why, const std::string& message, int status = 1)
        : std::runtime_error(message), why_(why), status_(status) {}
    cause why() const noexcept { return why_; }
    int status() const noexcept { return status_; }

  private:
    cause why_;
    int status_;
};

}  // namespace dislocorr
