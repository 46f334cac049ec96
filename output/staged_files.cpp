#include "output/staged_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/failure_seam.hpp"
#include "output/exit_cleanup.hpp"
#include "workers/run_failure.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {
namespace {

using problem = output_file_error::problem;

class system_output_disk final : public output_disk {};

// Six letters or digits for a hidden name that nobody else uses; O_EXCL or link(2) make sure.
std::string random_suffix() {
    static std::uint64_t counter = 0;
    std::uint64_t x =
        (static_cast<std::uint64_t>(::getpid()) << 32) ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (++counter * 0x9E3779B97F4A7C15u);
    // splitmix64's finaliser, so that consecutive calls differ in every letter.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    x ^= x >> 31;
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix(6, 'A');
    for (char& c : suffix) {
        c = letters[x % 62];
        x /= 62;
    }
    return suffix;
}

// ".<name>." beside target, to which a suffix is added: in the same directory, so that the
// rename stays on one file system, and hidden, so that it does not look like a result.
std::string hidden_prefix(const std::string& target) {
    const std::filesystem::path path(target);
    std::filesystem::path directory = path.parent_path();
    if (directory.empty()) directory = ".";
    std::string hidden = ".";
    hidden += path.filename().string();
    hidden += '.';
    return (directory / hidden).string();
}

// The file that replacing name replaces: what its symbolic links point to, whether that exists
// or not, so the links stay. None for a loop of links.
std::optional<std::string> replaced_target(const std::string& name) {
    std::string path = name;
    // The kernel's own bound on the links followed in one path.
    for (int followed = 0; followed <= 40; ++followed) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
        std::string text(static_cast<std::size_t>(status.st_size) + 256, '\0');
        const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
        if (length < 0 || static_cast<std::size_t>(length) >= text.size()) return std::nullopt;
        text.resize(static_cast<std::size_t>(length));
        // A relative link is read from the directory that holds it.
        const std::filesystem::path directory = std::filesystem::path(path).parent_path();
        path = text.front() == '/' || directory.empty() ? text : (directory / text).string();
    }
    return std::nullopt;
}

// A device, a FIFO or a socket cannot be replaced, only written to.
bool written_directly(const std::string& target) {
    struct stat status {};
    return ::stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
           !S_ISDIR(status.st_mode);
}

bool is_directory(const std::string& target) {
    struct stat status {};
    return ::stat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Creates a new hidden file beside target with the permissions that creating target would give
// it: 0666 as the kernel applies the umask or the directory's default ACL to it. The umask is
// never read, so no thread can see it changed.
std::optional<std::string> create_temporary(const std::string& target) {
    const std::string prefix = hidden_prefix(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = prefix + random_suffix();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

// A second name of target's old content, from which a failed publication puts it back; none
// where the file system has no hard links.
std::string link_old_content(const std::string& target) {
    const std::string prefix = hidden_prefix(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = prefix + random_suffix();
        if (::link(target.c_str(), path.c_str()) == 0) return path;
        if (errno != EEXIST) return {};
    }
    return {};
}

// Exchanges the two names (renameat2 with RENAME_EXCHANGE); false, with errno set, on failure.
bool exchange_names(const std::string& from, const std::string& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0;
}

// Whether an exchange failed because the file system (or the kernel) cannot exchange names,
// rather than because these files cannot be replaced.
bool exchange_unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Freeing a file whose blocks are on the disk is work of the file system that the calls of
// several threads overlap, where one thread would wait for each file in turn.
void remove_side_by_side(const std::vector<std::string>& paths) {
    constexpr std::size_t most_threads = 6;
    const std::size_t shares = std::min(most_threads, paths.size());
    const auto remove_share = [&paths, shares](std::size_t share) {
        for (std::size_t k = share; k < paths.size(); k += shares) ::unlink(paths[k].c_str());
    };
    if (shares == 0) return;
    run_failure failures;
    side_by_side_tasks removers(shares - 1, failures);
    for (std::size_t share = 1; share < shares; ++share) {
        removers.start([&remove_share, share] { remove_share(share); });
    }
    removers.run_here([&remove_share] { remove_share(0); });
    removers.join_and_rethrow();
}

}  // namespace

output_file_error::output_file_error(std::size_t index, std::string name, problem what)
    : std::runtime_error(
          (what == problem::unable_to_open ? "unable to open " : "unable to write ") + name),
      index_(index),
      name_(std::move(name)),
      what_(what) {}

bool output_disk::write(const std::string& /*name*/, int fd, std::span<const std::string> parts) {
    for (const std::string& part : parts) {
        std::size_t done = 0;
        while (done < part.size()) {
            const ssize_t wrote = ::write(fd, part.data() + done, part.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) return false;
            if (wrote == 0) {
                errno = ENOSPC;
                return false;
            }
            done += static_cast<std::size_t>(wrote);
        }
    }
    return true;
}

bool output_disk::rename(const std::string& /*name*/, const std::string& from,
                         const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool output_disk::exchange(const std::string& /*name*/, const std::string& from,
                           const std::string& to) {
    return exchange_names(from, to);
}

output_disk& system_disk() {
    static system_output_disk disk;
    return disk;
}

staged_files::staged_files(std::vector<std::string> names, output_disk& disk) : disk_(&disk) {
    files_.reserve(names.size());
    try {
        for (std::string& name : names) add_file(std::move(name));
    } catch (...) {
        // No destructor runs for a set that was never made.
        for (const staged& file : files_) remove_now(file.slot);
        throw;
    }
}

void staged_files::add_file(std::string name) {
    const std::size_t k = files_.size();
    const std::optional<std::string> target = replaced_target(name);
    if (!target) throw output_file_error(k, std::move(name), problem::unable_to_open);
    staged file;
    file.target = *target;
    file.name = std::move(name);
    files_.push_back(std::move(file));
    check_replaceable(k);
    if (written_directly(files_[k].target)) return;
    // Created and entered into the table with the signals held: a signal in between neither
    // leaves the file behind nor removes a name that is not this run's.
    const terminating_signals_held hold;
    const std::optional<std::string> temporary = create_temporary(files_[k].target);
    if (!temporary) throw output_file_error(k, files_[k].name, problem::unable_to_open);
    files_[k].temporary = *temporary;
    files_[k].slot = remove_at_exit(*temporary);
    if (files_[k].slot < 0) {
        ::unlink(temporary->c_str());
        throw output_file_error(k, files_[k].name, problem::unable_to_open);
    }
}

staged_files::~staged_files() {
    for (const staged& file : files_) {
        if (file.state != status::published) remove_now(file.slot);
    }
}

void staged_files::check_replaceable(std::size_t k) const {
    // rename(2) cannot put a file over a directory.
    if (is_directory(files_[k].target)) {
        throw output_file_error(k, files_[k].name, problem::unable_to_open);
    }
}

void staged_files::write_temporary(std::size_t k, std::span<const std::string> parts) const {
    const staged& file = files_[k];
    const int fd = ::open(file.temporary.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw output_file_error(k, file.name, problem::unable_to_open);
    const bool written = disk_->write(file.name, fd, parts);
#ifdef __linux__
    // Starts the writing out here, side by side with the other files: a rename over an existing
    // file would otherwise start it, one file after the other, inside the renames.
    if (written) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    // A replaced file keeps its permissions; a new one has those it was created with.
    struct stat old {};
    if (::stat(file.target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        ::fchmod(fd, old.st_mode & 07777);
    }
    // A full disk may show only at the close, for data the file system still held back.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) throw output_file_error(k, file.name, problem::unable_to_write);
}

void staged_files::write_directly(std::size_t k, std::span<const std::string> parts) const {
    const staged& file = files_[k];
    const int fd = ::open(file.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw output_file_error(k, file.name, problem::unable_to_open);
    const bool written = disk_->write(file.name, fd, parts);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) throw output_file_error(k, file.name, problem::unable_to_write);
}

void staged_files::stage(std::size_t k, std::span<const std::string> parts) {
    if (files_[k].temporary.empty()) {
        write_directly(k, parts);
    } else {
        write_temporary(k, parts);
    }
    files_[k].state = status::staged;
}

void staged_files::stage_side_by_side(
    std::size_t first, std::size_t count, std::size_t writers,
    const std::function<std::vector<std::string>(std::size_t)>& content_of) {
    writers = std::max<std::size_t>(1, std::min(writers, count));
    // What went wrong with each file, or nothing: the first in the files' order is thrown.
    std::vector<std::exception_ptr> failures(count);
    const auto write_share = [&](std::size_t share) {
        for (std::size_t k = share; k < count; k += writers) {
            try {
                allocation_point();
                const std::vector<std::string> parts = content_of(k);
                if (files_[first + k].temporary.empty()) {
                    write_directly(first + k, parts);
                } else {
                    write_temporary(first + k, parts);
                }
            } catch (...) {
                failures[k] = std::current_exception();
            }
        }
    };
    // Each share keeps its files' failures itself; what escapes a share (none so far) is thrown
    // once every writer has ended.
    run_failure escaped;
    side_by_side_tasks started(writers - 1, escaped);
    for (std::size_t share = 1; share < writers; ++share) {
        started.start([&write_share, share] { write_share(share); });
    }
    started.run_here([&write_share] { write_share(0); });
    started.join_and_rethrow();
    for (std::size_t k = 0; k < count; ++k) {
        if (failures[k]) std::rethrow_exception(failures[k]);
        files_[first + k].state = status::staged;
    }
}

void staged_files::leave_out(std::size_t k) {
    remove_now(files_[k].slot);
    files_[k].slot = -1;
    files_[k].state = status::left_out;
}

std::vector<std::string> staged_files::publish() {
    for (const staged& file : files_) {
        if (file.state == status::created) {
            throw std::logic_error("the output file " + file.name + " was never staged");
        }
    }
    // What was found at the start is checked again, since the run may have lasted hours: a
    // directory made in a file's place meanwhile is found before anything is renamed.
    for (std::size_t k = 0; k < files_.size(); ++k) {
        if (files_[k].state == status::staged && !files_[k].temporary.empty()) {
            check_replaceable(k);
        }
    }
    struct renamed {
        std::size_t k;
        bool existed;
        // Exchanged with the old file: the temporary, still removed at exit, holds the old content.
        bool exchanged = false;
        std::string old_content;  // else a second name of the replaced file, or empty
    };
    std::vector<renamed> done;
    std::vector<std::string> removed;
    const auto put_back = [this, &done] {
        for (std::size_t r = done.size(); r-- > 0;) {
            const renamed& step = done[r];
            staged& file = files_[step.k];
            if (step.exchanged) {
                // The new content goes back to the temporary, which the set removes.
                exchange_names(file.temporary, file.target);
                file.state = status::staged;
            } else if (!step.old_content.empty()) {
                ::rename(step.old_content.c_str(), file.target.c_str());
            } else if (!step.existed) {
                ::unlink(file.target.c_str());
            }
        }
    };
    {
        const terminating_signals_held hold;
        for (std::size_t k = 0; k < files_.size(); ++k) {
            staged& file = files_[k];
            if (file.state != status::staged || file.temporary.empty()) continue;
            renamed step{k, exists(file.target), false, {}};
            // A replaced file is exchanged with its temporary in one call where the file system
            // can; elsewhere a second name keeps its old content while the new one is renamed
            // over it.
            if (step.existed && disk_->exchange(file.name, file.temporary, file.target)) {
                step.exchanged = true;
            } else if (step.existed && !exchange_unsupported(errno)) {
                put_back();
                throw output_file_error(k, file.name, problem::unable_to_open);
            } else {
                if (step.existed) step.old_content = link_old_content(file.target);
                if (!disk_->rename(file.name, file.temporary, file.target)) {
                    if (!step.old_content.empty()) ::unlink(step.old_content.c_str());
                    put_back();
                    throw output_file_error(k, file.name, problem::unable_to_open);
                }
                keep_at_exit(file.slot);
                file.slot = -1;
            }
            file.state = status::published;
            done.push_back(std::move(step));
        }
        // The old contents are freed only now, once no file needs to be put back.
        std::vector<std::string> old_contents;
        std::vector<int> old_slots;
        for (renamed& step : done) {
            if (step.exchanged) {
                old_contents.push_back(files_[step.k].temporary);
                old_slots.push_back(files_[step.k].slot);
                files_[step.k].slot = -1;
            } else if (!step.old_content.empty()) {
                old_contents.push_back(std::move(step.old_content));
            }
        }
        remove_side_by_side(old_contents);
        for (const int slot : old_slots) keep_at_exit(slot);
        for (const staged& file : files_) {
            if (file.state != status::left_out) continue;
            struct stat old {};
            if (::lstat(file.target.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
                ::unlink(file.target.c_str()) == 0) {
                removed.push_back(file.name);
            }
        }
    }
    return removed;
}

}  // namespace dislocorr
