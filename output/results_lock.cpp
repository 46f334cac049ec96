#include "output/results_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "output/exit_cleanup.hpp"

namespace dislocorr {
namespace {

// An open file description lock where the kernel has them: it belongs to this one opening of the
// file, so no other descriptor of the process can drop it. Elsewhere a process's record lock.
#ifdef F_OFD_SETLK
constexpr int set_lock = F_OFD_SETLK;
constexpr int get_lock = F_OFD_GETLK;
#else
constexpr int set_lock = F_SETLK;
constexpr int get_lock = F_GETLK;
#endif

struct flock whole_file_lock(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;
    return lock;
}

bool is_busy(int error) {
    return error == EAGAIN || error == EACCES;
}

// Whether fd is still the file that path names: a holder removes the file before it drops the
// lock, so a lock taken on a removed file locks nothing.
bool still_named(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

long holder_written_in(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return pid > 0 && end != text ? pid : 0;
}

void write_holder(int fd) {
    const std::string text = std::to_string(static_cast<long>(::getpid())) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t wrote = ::pwrite(fd, text.data(), text.size(), 0);
    }
}

}  // namespace

results_lock::results_lock(const std::string& directory)
    : path_((std::filesystem::path(directory.empty() ? "." : directory) / file_name).string()) {
    // A signal between the creation of the file and its entry into the table of exit_cleanup
    // would leave the file behind.
    const terminating_signals_held hold;
    // A few rounds: each repeat follows a holder that removed the file just as this run opened it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            error_ = errno;
            if (error_ != EACCES) return;
            // A file of another user's run that ended by a crash can be read, not locked: if
            // nobody holds it, it is removed and made anew.
            const int reader = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (reader < 0) return;
            struct flock probe = whole_file_lock(F_WRLCK);
            const bool probed = ::fcntl(reader, get_lock, &probe) == 0;
            if (probed && probe.l_type != F_UNLCK) {
                state_ = state::held;
                holder_ = holder_written_in(reader);
                ::close(reader);
                return;
            }
            ::close(reader);
            if (!probed || ::unlink(path_.c_str()) != 0) return;
            continue;
        }
        struct flock lock = whole_file_lock(F_WRLCK);
        if (::fcntl(fd, set_lock, &lock) != 0) {
            const int failure = errno;
            if (is_busy(failure)) {
                state_ = state::held;
                holder_ = holder_written_in(fd);
            } else {
                state_ = state::locks_not_supported;
                error_ = failure;
            }
            ::close(fd);
            return;
        }
        if (!still_named(fd, path_)) {
            ::close(fd);
            continue;
        }
        fd_ = fd;
        state_ = state::locked;
        error_ = 0;
        write_holder(fd_);
        removal_slot_ = remove_at_exit(path_);
        return;
    }
}

results_lock::~results_lock() {
    if (fd_ < 0) return;
    // Removed while still locked, so that no run takes a lock on a file about to go.
    if (removal_slot_ >= 0) {
        remove_now(removal_slot_);
    } else {
        ::unlink(path_.c_str());
    }
    ::close(fd_);
}

}  // namespace dislocorr
