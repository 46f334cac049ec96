#include "driver/staged_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "common/console.hpp"
#include "driver/work_pool.hpp"
#include "matrixio/matrix_text.hpp"

namespace dislocorr {
namespace {

// The temporaries that exist, in a table that a signal handler may read: fixed arrays, a flag
// per slot, nothing allocated.
constexpr int slot_count = 16;
constexpr std::size_t path_room = 4096;
char temporary_paths[slot_count][path_room];
volatile std::sig_atomic_t slot_live[slot_count];
bool slot_taken[slot_count];

// Async-signal-safe: it only unlinks.
void remove_live_temporaries() {
    for (int k = 0; k < slot_count; ++k) {
        if (slot_live[k] != 0) {
            slot_live[k] = 0;
            ::unlink(temporary_paths[k]);
        }
    }
}

extern "C" void remove_temporaries_at_exit() {
    remove_live_temporaries();
}

// Ends the process as the signal would have, after the cleanup.
extern "C" void remove_temporaries_and_reraise(int signal_number) {
    remove_live_temporaries();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void install_cleanup_once() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::atexit(remove_temporaries_at_exit);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        if (::sigaction(signal_number, nullptr, &previous) != 0) continue;
        // A signal that is ignored (nohup) or already handled by someone else stays so.
        if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = remove_temporaries_and_reraise;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal_number, &action, nullptr);
    }
}

[[noreturn]] void report_and_exit(const char* what, const std::string& name) {
    flush_out();
    write_err(what + name + "\n");
    exit_process(1);
}

// The file that replacing name replaces: what a symbolic link points to, so the link stays.
std::string replaced_target(const std::string& name) {
    struct stat link {};
    if (::lstat(name.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return name;
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (resolved == nullptr) return name;  // a dangling link is replaced by the file
    std::string target = resolved;
    std::free(resolved);
    return target;
}

// A device, a FIFO or a socket cannot be replaced, only written to.
bool written_directly(const std::string& target) {
    struct stat status {};
    return ::stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
           !S_ISDIR(status.st_mode);
}

// Permissions of the new file: those of the file it replaces, or what creating it would give.
unsigned new_file_mode(const std::string& target) {
    struct stat status {};
    if (::stat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        return status.st_mode & 07777;
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// ".<name>.XXXXXX" beside target, for mkostemp: in the same directory, so that the rename stays
// on one file system, and hidden, so that it does not look like a result.
std::string temporary_pattern(const std::string& target) {
    std::filesystem::path directory = std::filesystem::path(target).parent_path();
    if (directory.empty()) directory = ".";
    std::string hidden_name = ".";
    hidden_name += std::filesystem::path(target).filename().string();
    hidden_name += ".XXXXXX";
    return (directory / hidden_name).string();
}

bool write_all(int fd, std::span<const std::string> parts) {
    for (const std::string& part : parts) {
        std::size_t done = 0;
        while (done < part.size()) {
            const ssize_t wrote = ::write(fd, part.data() + done, part.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return false;
            done += static_cast<std::size_t>(wrote);
        }
    }
    return true;
}

}  // namespace

staged_files::staged_files(std::vector<std::string> names) {
    install_cleanup_once();
    for (std::string& name : names) {
        staged file;
        file.target = replaced_target(name);
        file.name = std::move(name);
        if (!written_directly(file.target)) {
            const std::string pattern = temporary_pattern(file.target);
            int slot = 0;
            while (slot < slot_count && slot_taken[slot]) ++slot;
            if (slot == slot_count || pattern.size() >= path_room) {
                report_and_exit("Error: unable to open ", file.name);
            }
            std::memcpy(temporary_paths[slot], pattern.c_str(), pattern.size() + 1);
            // Marked live before it exists: a signal in between only unlinks a name that is
            // not there yet.
            slot_taken[slot] = true;
            slot_live[slot] = 1;
            const int fd = ::mkostemp(temporary_paths[slot], O_CLOEXEC);
            if (fd < 0) {
                slot_live[slot] = 0;
                slot_taken[slot] = false;
                report_and_exit("Error: unable to open ", file.name);
            }
            ::close(fd);
            file.temporary = temporary_paths[slot];
            file.slot = slot;
        }
        files_.push_back(std::move(file));
    }
}

staged_files::~staged_files() {
    for (const staged& file : files_) {
        if (file.slot < 0) continue;
        if (slot_live[file.slot] != 0) {
            slot_live[file.slot] = 0;
            ::unlink(file.temporary.c_str());
        }
        slot_taken[file.slot] = false;
    }
}

staged_files::write_outcome staged_files::write_temporary(
    std::size_t k, std::span<const std::string> parts) const {
    const staged& file = files_[k];
    const int fd = ::open(file.temporary.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return write_outcome::unable_to_open;
    const bool written = write_all(fd, parts);
#ifdef __linux__
    // Starts the writing out here, side by side with the other files: a rename over an existing
    // file would otherwise start it, one file after the other, inside the renames.
    if (written) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    ::fchmod(fd, static_cast<mode_t>(new_file_mode(file.target)));
    // A full disk may show only at the close, for data the file system still held back.
    const bool closed = ::close(fd) == 0;
    return written && closed ? write_outcome::written : write_outcome::unable_to_write;
}

void staged_files::put_in_place(std::size_t k, write_outcome outcome) {
    staged& file = files_[k];
    if (outcome == write_outcome::unable_to_open)
        report_and_exit("Error: unable to open ", file.name);
    if (outcome == write_outcome::unable_to_write) {
        report_and_exit("Error: unable to write ", file.name);
    }
    if (::rename(file.temporary.c_str(), file.target.c_str()) != 0) {
        report_and_exit("Error: unable to open ", file.name);
    }
    slot_live[file.slot] = 0;
}

void staged_files::replace(std::size_t k, std::span<const std::string> parts) {
    if (files_[k].temporary.empty()) {
        write_matrix_text(parts, files_[k].name.c_str());
        return;
    }
    put_in_place(k, write_temporary(k, parts));
}

void staged_files::replace_side_by_side(
    std::size_t first, std::size_t count,
    const std::function<std::vector<std::string>(std::size_t)>& content_of) {
    // Formatting and writing a megabyte file and freeing the blocks of the one it replaces take
    // milliseconds each, and the files do not depend on one another; one thread a file does
    // both, so that a small file costs one thread's start, not two.
    std::vector<write_outcome> outcomes(count, write_outcome::written);
    // The content of a file without a temporary, written in its turn below.
    std::vector<std::vector<std::string>> kept(count);
    std::vector<std::thread> writers;
    for (std::size_t k = 0; k < count; ++k) {
        std::optional<std::thread> writer =
            start_thread_or_run_here([this, &outcomes, &kept, &content_of, first, k] {
                std::vector<std::string> parts = content_of(k);
                if (files_[first + k].temporary.empty()) {
                    kept[k] = std::move(parts);
                } else {
                    outcomes[k] = write_temporary(first + k, parts);
                }
            });
        if (writer) writers.push_back(std::move(*writer));
    }
    for (std::thread& writer : writers) writer.join();
    // Put in place in their order, and a failure reported at its turn, as one after the other.
    for (std::size_t k = 0; k < count; ++k) {
        if (files_[first + k].temporary.empty()) {
            write_matrix_text(kept[k], files_[first + k].name.c_str());
        } else {
            put_in_place(first + k, outcomes[k]);
        }
    }
}

}  // namespace dislocorr
