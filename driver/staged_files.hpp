// Result files that are replaced whole. Each new content is written to a temporary file beside
// the result (".pp00.XXXXXX" in the same directory, so that the rename stays on one file system)
// and renamed over it once complete: at every moment the file holds either its complete old
// content or its complete new one, whatever stops the run. The temporaries are created when the
// run starts, so that a directory where no result can be created ends the run before any
// counting, and removed at every exit and on SIGINT, SIGTERM and SIGHUP; only SIGKILL or a crash
// can leave one behind.
//
// A result name that is a symbolic link is resolved first, so the link stays and its target is
// replaced. A name that is a device or a FIFO (a link to /dev/null, say) is written directly, as
// it cannot be replaced.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace dislocorr {

class staged_files {
  public:
    // Creates a temporary for each name. When one cannot be created, writes "Error: unable to
    // open <name>" and ends the process with status 1, as writing the file itself would.
    explicit staged_files(std::vector<std::string> names);
    // Removes the temporaries not renamed into place.
    ~staged_files();
    staged_files(const staged_files&) = delete;
    staged_files& operator=(const staged_files&) = delete;

    // Writes parts, one after the other, as the whole new content of file k and puts it in
    // place. On failure writes "Error: unable to open <name>" (the result cannot be put in
    // place, a directory stands there, say) or "Error: unable to write <name>" (a full disk)
    // and ends the process with status 1; the old content stays.
    void replace(std::size_t k, std::span<const std::string> parts);

    // replace for the count files first, first + 1, ..., the content of file first + k the parts
    // that content_of(k) makes: each file is made and written on a thread of its own, side by
    // side, then put in place in their order, so that a failure stops at the same file and
    // leaves the same files behind as one replace after the other.
    void replace_side_by_side(
        std::size_t first, std::size_t count,
        const std::function<std::vector<std::string>(std::size_t)>& content_of);

  private:
    enum class write_outcome { written, unable_to_open, unable_to_write };
    write_outcome write_temporary(std::size_t k, std::span<const std::string> parts) const;
    void put_in_place(std::size_t k, write_outcome outcome);

    struct staged {
        std::string name;       // as the run names it, for messages
        std::string target;     // the file that is replaced: name, or what its link points to
        std::string temporary;  // empty when the target is written directly
        int slot = -1;          // in the table that the exit and signal handlers clean up
        unsigned mode = 0;      // permissions of the new file
    };
    std::vector<staged> files_;
};

}  // namespace dislocorr
