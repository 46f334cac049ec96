// The output files of a run, replaced as one set. Each new content is written to a temporary file
// beside its file (".pp00.XXXXXX" in the same directory, so that the rename stays on one file
// system); only once every file of the set is complete are they renamed into place, one after
// the other with the terminating signals held (a replaced file exchanged with its temporary in
// one call where the file system can), and a rename that fails puts back the files renamed
// before it. So the set is all old or all new, whatever stops the run or fails, and at
// every moment each file holds either its complete old content or its complete new one.
//
// The temporaries are created when the run starts, so that a directory where a file of the set
// cannot be created, or a directory standing in a file's place, ends the run before any
// counting; they are removed at every exit and on SIGINT, SIGTERM and SIGHUP (exit_cleanup).
// A new file gets the permissions that creating it gives (0666 less the umask, or the default
// ACL of its directory); a replaced file keeps its permissions.
//
// A name that is a symbolic link is followed, dangling or not, so the link stays and the file it
// points to is written. A name that is a device or a FIFO (a link to /dev/null, say) is written
// directly, as it cannot be replaced, when its content is staged.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace dislocorr {

class work_pool;

// A file of the set that cannot be created or put in place (unable_to_open: a directory stands
// there, say) or written (unable_to_write: a full disk).
class output_file_error : public std::runtime_error {
  public:
    enum class problem { unable_to_open, unable_to_write };
    output_file_error(std::size_t index, std::string name, problem what);
    std::size_t index() const { return index_; }
    const std::string& name() const { return name_; }
    problem what_failed() const { return what_; }

  private:
    std::size_t index_;
    std::string name_;
    problem what_;
};

// The calls through which the set reaches the disk, a seam for tests to make one fail as a full
// disk or a changed directory would. Each is given the name of the file, as the run names it.
class output_disk {
  public:
    virtual ~output_disk() = default;
    // Writes the parts to fd one after the other; false, with errno set, when they are not all
    // written.
    virtual bool write(const std::string& name, int fd, std::span<const std::string> parts);
    // rename(2) of from over to; false, with errno set, on failure.
    virtual bool rename(const std::string& name, const std::string& from, const std::string& to);
    // Exchanges the names from and to, both existing (renameat2 with RENAME_EXCHANGE); false,
    // with errno set, on failure: EINVAL, ENOSYS or EOPNOTSUPP where the file system or the
    // kernel cannot exchange names.
    virtual bool exchange(const std::string& name, const std::string& from, const std::string& to);
};

// The calls of the system.
output_disk& system_disk();

class staged_files {
  public:
    // Creates a temporary for each name; throws output_file_error for the first name that
    // cannot have one. disk must outlive the set.
    explicit staged_files(std::vector<std::string> names, output_disk& disk = system_disk());
    // Removes the temporaries not renamed into place.
    ~staged_files();
    staged_files(const staged_files&) = delete;
    staged_files& operator=(const staged_files&) = delete;

    std::size_t size() const { return files_.size(); }
    const std::string& name(std::size_t k) const { return files_[k].name; }

    // Writes the parts, one after the other, as the whole new content of file k, into its
    // temporary (a device: into the device). Nothing is put in place yet. Throws
    // output_file_error when the content cannot be written; the old file stays.
    void stage(std::size_t k, std::span<const std::string> parts);

    // stage for the count files first, first + 1, ..., the content of file first + k what
    // content_of(k) makes, on up to `writers` threads side by side, each file one piece of
    // stage_in_pieces. Throws output_file_error for the first file in their order that failed, so
    // the error does not depend on the threads.
    void stage_side_by_side(std::size_t first, std::size_t count, std::size_t writers,
                            const std::function<std::vector<std::string>(std::size_t)>& content_of);

    // The new contents of count files, first + 0 ... first + count - 1, each in pieces: file
    // first + k is the texts of piece_of(k, 0), piece_of(k, 1), ... up to piece_count(k), one
    // after the other. With helpers, the pieces are made on this thread and the pool's side by
    // side, claimed in the files' order, and each is written as soon as the pieces before it in
    // its file are; without, this thread makes and writes them in order. file_done(k), when
    // given, is called once no piece of file first + k is made any more (by the thread that
    // ended it, so it may free what the pieces were made from). Throws as stage would for the
    // first file in their order that failed, or what piece_of threw for it, once every thread
    // has let go of the files; a failed file's later pieces are not made, nor are those of
    // the files after it, which cannot change the file that is named.
    struct content_in_pieces {
        std::function<std::size_t(std::size_t)> piece_count;
        std::function<std::vector<std::string>(std::size_t, std::size_t)> piece_of;
        std::function<void(std::size_t)> file_done;
    };
    void stage_in_pieces(std::size_t first, std::size_t count, const content_in_pieces& content,
                         work_pool* helpers);

    // File k has no new content in this run: an old file of its name (a regular file, or the
    // regular file a link points to) is removed when the set is put in place, as it would
    // otherwise stand beside files it does not belong to.
    void leave_out(std::size_t k);

    // Puts the set in place once every file has been staged or left out; returns the names of
    // the files left out whose old file was removed. Throws output_file_error when a file
    // cannot be put in place, after putting back those renamed before it. The old contents are
    // freed side by side, on the helpers' workers where given.
    std::vector<std::string> publish(work_pool* helpers = nullptr);

  private:
    enum class status { created, staged, left_out, published };
    struct staged {
        std::string name;       // as the run names it, for messages
        std::string target;     // the file that is replaced: name, or what its links point to
        std::string temporary;  // empty when the target is written directly
        int slot = -1;          // in the table of exit_cleanup
        status state = status::created;
    };

    class pieces_in_order;

    void add_file(std::string name);
    // The descriptor that file k's new content is written to: its temporary, emptied, or the
    // device it names. Throws output_file_error when it cannot be opened.
    int open_for_content(std::size_t k) const;
    // Ends the writing of file k's content into fd, written or not: its writing out started, a
    // replaced file's permissions given, fd closed. Throws output_file_error when the content
    // was not, or not completely, written.
    void close_content(std::size_t k, int fd, bool written) const;
    void check_replaceable(std::size_t k) const;

    std::vector<staged> files_;
    output_disk* disk_;
};

}  // namespace dislocorr
