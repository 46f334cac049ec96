// The lock that keeps two runs from writing their results into one directory at once, so that
// the files of one run are never mixed with those of another.
//
// It is a lock on the file ".dislocorr.lock" in the directory, which holds the process id of the
// run that has it. The kernel drops the lock whenever that process ends, however it ends, so a
// lock file left behind by a crash or SIGKILL locks nothing: the next run takes it over. The
// file is removed at every other exit (before the lock is dropped, and a run that opened the
// removed file finds out and opens the new one), so the directory keeps no trace of the run.
#pragma once

#include <string>

namespace dislocorr {

class results_lock {
  public:
    enum class state {
        locked,               // this run has the directory's results
        held,                 // another run has them
        no_lock_file,         // the lock file cannot be created (neither can a result)
        locks_not_supported,  // the file system does not lock files
    };

    static constexpr const char* file_name = ".dislocorr.lock";

    // Tries to take the lock of directory at once, without waiting.
    explicit results_lock(const std::string& directory);
    ~results_lock();
    results_lock(const results_lock&) = delete;
    results_lock& operator=(const results_lock&) = delete;

    state outcome() const { return state_; }
    // With held: the process id that the holder wrote, or 0 when it has not written it yet.
    long holder() const { return holder_; }
    // With no_lock_file and locks_not_supported: the errno value of the call that failed.
    int error() const { return error_; }

  private:
    std::string path_;
    int fd_ = -1;
    int removal_slot_ = -1;
    state state_ = state::no_lock_file;
    long holder_ = 0;
    int error_ = 0;
};

}  // namespace dislocorr
