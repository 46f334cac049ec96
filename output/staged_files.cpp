#include "output/staged_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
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
void remove_side_by_side(const std::vector<std::string>& paths, work_pool* helpers) {
    if (helpers != nullptr) {
        std::atomic<std::size_t> next{0};
        claim_here_and_on(helpers, [&paths, &next] {
            for (std::size_t k = next.fetch_add(1); k < paths.size(); k = next.fetch_add(1)) {
                ::unlink(paths[k].c_str());
            }
        });
        return;
    }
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
    if (failure_point_fails(failure_site::output_write)) {
        errno = ENOSPC;
        return false;
    }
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

int staged_files::open_for_content(std::size_t k) const {
    const staged& file = files_[k];
    const int fd = file.temporary.empty()
                       ? ::open(file.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY)
                       : ::open(file.temporary.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw output_file_error(k, file.name, problem::unable_to_open);
    return fd;
}

// Alike in type by their meaning: the file's place in the set and its descriptor.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void staged_files::close_content(std::size_t k, int fd, bool written) const {
    const staged& file = files_[k];
    if (!file.temporary.empty() && written) {
#ifdef __linux__
        // Starts the writing out here, side by side with the other files: a rename over an
        // existing file would otherwise start it, one file after the other, inside the renames.
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        // A replaced file keeps its permissions; a new one has those it was created with.
        struct stat old {};
        if (::stat(file.target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
            ::fchmod(fd, old.st_mode & 07777);
        }
    }
    // A full disk may show only at the close, for data the file system still held back.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) throw output_file_error(k, file.name, problem::unable_to_write);
}

void staged_files::stage(std::size_t k, std::span<const std::string> parts) {
    const int fd = open_for_content(k);
    close_content(k, fd, disk_->write(files_[k].name, fd, parts));
    files_[k].state = status::staged;
}

// The pieces of the files staged together: claimed one after the other in the files' order by
// every thread that makes them, and written to each file in its order by whichever thread
// completes the piece that the file waits for.
class staged_files::pieces_in_order {
  public:
    pieces_in_order(staged_files& set, std::size_t first, std::size_t count,
                    const content_in_pieces& content)
        : set_(set), first_(first), content_(content), files_(count), first_failed_(count) {
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t pieces = content.piece_count(k);
            files_[k].pieces.resize(pieces);
            files_[k].ready.resize(pieces, 0);
            claims_.push_back(total_);
            total_ += pieces;
            if (pieces == 0) end_file(k);
        }
    }

    // Makes and writes pieces until none is left to claim.
    void claim_and_make() noexcept {
        for (;;) {
            const std::size_t claim = next_claim_.fetch_add(1);
            if (claim >= total_) return;
            const std::size_t k = static_cast<std::size_t>(
                std::upper_bound(claims_.begin(), claims_.end(), claim) - claims_.begin() - 1);
            const std::size_t piece = claim - claims_[k];
            std::vector<std::string> parts;
            bool made = false;
            // Nothing a later file meets can change the file that is named.
            if (k <= first_failed_.load() && !files_[k].failed.load()) {
                try {
                    allocation_point();
                    parts = content_.piece_of(k, piece);
                    made = true;
                } catch (...) {
                    fail(k, std::current_exception());
                }
            }
            hand_over(k, piece, std::move(parts), made);
        }
    }

    // Once every thread has let go: the first failure in the files' order, or none.
    std::exception_ptr first_failure() const {
        for (const file_pieces& file : files_) {
            if (file.failure) return file.failure;
        }
        return nullptr;
    }

  private:
    struct file_pieces {
        std::mutex lock;
        std::vector<std::vector<std::string>> pieces;  // made, not yet written
        std::vector<char> ready;                       // made (or given up), under lock
        std::size_t next = 0;                          // the next piece to write, under lock
        bool writing = false;                          // a thread writes its pieces, under lock
        int fd = -1;                                   // only the writing thread touches it
        bool given_up = false;  // a piece was not made, by the writing thread
        std::atomic<bool> failed{false};
        std::exception_ptr failure;  // the file's first failure, under lock
    };

    void fail(std::size_t k, std::exception_ptr failure) noexcept {
        file_pieces& file = files_[k];
        {
            const std::lock_guard<std::mutex> hold(file.lock);
            if (!file.failure) file.failure = std::move(failure);
        }
        file.failed.store(true);
        std::size_t known = first_failed_.load();
        while (k < known && !first_failed_.compare_exchange_weak(known, k)) {
        }
    }

    // Piece `piece` of file k is made (or given up): the thread that finds the file's writing
    // free writes every piece that is ready in order, and ends the file after its last.
    // Alike in type by their meaning: a file and its piece.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
    void hand_over(std::size_t k, std::size_t piece, std::vector<std::string> parts,
                   bool made) noexcept {
        file_pieces& file = files_[k];
        std::unique_lock<std::mutex> hold(file.lock);
        file.pieces[piece] = std::move(parts);
        file.ready[piece] = made ? 1 : 2;
        if (file.writing) return;
        file.writing = true;
        while (file.next < file.ready.size() && file.ready[file.next] != 0) {
            const std::size_t j = file.next;
            const std::vector<std::string> written = std::move(file.pieces[j]);
            if (file.ready[j] != 1) file.given_up = true;
            const bool failed = file.given_up || file.failed.load();
            hold.unlock();
            if (!failed) write_piece(k, written);
            hold.lock();
            ++file.next;
        }
        file.writing = false;
        if (file.next < file.ready.size()) return;
        hold.unlock();
        end_file(k);
    }

    void write_piece(std::size_t k, const std::vector<std::string>& parts) noexcept {
        file_pieces& file = files_[k];
        try {
            if (file.fd < 0) file.fd = set_.open_for_content(first_ + k);
            if (!set_.disk_->write(set_.files_[first_ + k].name, file.fd, parts)) {
                const int fd = std::exchange(file.fd, -1);
                set_.close_content(first_ + k, fd, false);
            }
        } catch (...) {
            fail(k, std::current_exception());
        }
    }

    // Every piece of file k has been written or given up.
    void end_file(std::size_t k) noexcept {
        file_pieces& file = files_[k];
        if (file.given_up && !file.failed.load()) {
            // A file after the first that failed: neither its content nor its failure counts.
            if (file.fd >= 0) ::close(std::exchange(file.fd, -1));
        } else {
            try {
                // A file of no pieces is empty, and opened only now.
                if (!file.failed.load() && file.fd < 0) {
                    file.fd = set_.open_for_content(first_ + k);
                }
                if (file.fd >= 0) {
                    const int fd = std::exchange(file.fd, -1);
                    set_.close_content(first_ + k, fd, !file.failed.load());
                }
            } catch (...) {
                // A file that failed before keeps that failure.
                if (!file.failed.load()) fail(k, std::current_exception());
            }
        }
        if (content_.file_done) content_.file_done(k);
    }

    staged_files& set_;
    std::size_t first_;
    const content_in_pieces& content_;
    std::vector<file_pieces> files_;
    std::vector<std::size_t> claims_;  // the first claim of each file's pieces
    std::size_t total_ = 0;
    std::atomic<std::size_t> next_claim_{0};
    std::atomic<std::size_t> first_failed_;  // the first file in order known to have failed
};

void staged_files::stage_in_pieces(std::size_t first, std::size_t count,
                                   const content_in_pieces& content, work_pool* helpers) {
    pieces_in_order pieces(*this, first, count, content);
    claim_here_and_on(helpers, [&pieces] { pieces.claim_and_make(); });
    if (const std::exception_ptr failure = pieces.first_failure()) std::rethrow_exception(failure);
    for (std::size_t k = 0; k < count; ++k) files_[first + k].state = status::staged;
}

void staged_files::stage_side_by_side(
    std::size_t first, std::size_t count, std::size_t writers,
    const std::function<std::vector<std::string>(std::size_t)>& content_of) {
    writers = std::max<std::size_t>(1, std::min(writers, count));
    const content_in_pieces whole{
        [](std::size_t) { return std::size_t{1}; },
        [&content_of](std::size_t k, std::size_t /*piece*/) { return content_of(k); },
        {}};
    if (writers == 1) {
        stage_in_pieces(first, count, whole, nullptr);
        return;
    }
    work_pool helpers(static_cast<int>(writers) - 1);
    stage_in_pieces(first, count, whole, &helpers);
}

void staged_files::leave_out(std::size_t k) {
    remove_now(files_[k].slot);
    files_[k].slot = -1;
    files_[k].state = status::left_out;
}

std::vector<std::string> staged_files::publish(work_pool* helpers) {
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
        remove_side_by_side(old_contents, helpers);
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
