// Files that the run removes however it ends: at exit, and on SIGINT, SIGTERM and SIGHUP, after
// which the process ends as the signal would have ended it. Only SIGKILL or a crash can leave one
// behind. The paths sit in a fixed table that the signal handler reads without allocating.
//
// While a hold is alive those signals are not acted on: one that arrives is kept and acted on
// when the hold ends, so that a set of renames is never cut in the middle.
#pragma once

#include <string>

namespace dislocorr {

// The most paths the table holds at once, and the longest path it holds.
inline constexpr int removal_slot_count = 96;
inline constexpr std::size_t removal_path_room = 4096;

// Enters path (an existing file of this run's own) into the table; returns its slot, or -1 when
// the table is full or the path too long.
int remove_at_exit(const std::string& path);

// The file of slot is no longer this run's to remove (renamed into place, or already removed):
// the slot is free again.
void keep_at_exit(int slot);

// Removes the file of slot now and frees the slot.
void remove_now(int slot);

class terminating_signals_held {
  public:
    terminating_signals_held();
    // Acts on a signal that arrived meanwhile: removes the files of the table and ends the
    // process as the signal would have.
    ~terminating_signals_held();
    terminating_signals_held(const terminating_signals_held&) = delete;
    terminating_signals_held& operator=(const terminating_signals_held&) = delete;
};

}  // namespace dislocorr
