// The tasks of a run over the ranks of an MPI job, in the order rank 0 deals them: every file
// once, except that a file whose pairs are a large part of the whole run is split into equal
// shares of its pairs, so that a few large files, or one much larger than the rest, keep every
// rank busy. Each task also says who reads the file, so that every file is read once, in one
// version, as the single-process run reads it. Plain C++ without MPI, so the plan can be tested
// on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dislocorr {

// What a file name shows when rank 0 looks at it (following links): a regular file's size and
// modification time. A worker reads a file only when it finds the same there; a file replaced
// since, or one that a node sees differently, is read by rank 0 instead.
struct file_stamp {
    bool regular = false;  // anything else is a pipe, a device, a directory or nothing at all
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;

    bool operator==(const file_stamp&) const = default;
};

file_stamp stamp_of(const std::string& name);
// Every file's stamp, on up to `threads` threads: a run of many small files waits for them
// before its first task is dealt. A thread that will not start leaves its part to the others.
std::vector<file_stamp> stamp_files(const std::vector<std::string>& files, int threads = 1);

// Where the rank that counts a task gets the file's records from.
enum class task_input : std::uint8_t {
    // It opens the file itself (a regular file, counted whole).
    named_file,
    // Rank 0 reads the file, in file order, and deals its bytes: reading a pipe, a FIFO or a
    // device takes what it holds, so only one process may read it, and only once per mention.
    contents,
    // A share of a split file: rank 0 reads the file once and deals its positions to every
    // share, so that the shares cannot see two versions of the file.
    positions,
};

// Share `share` of `share_count` shares of the pairs of file `file` (0-based, in processing
// order); share_count 1 is the whole file.
struct planned_task {
    std::uint64_t file;
    std::uint32_t share;
    std::uint32_t share_count;
    task_input input;

    bool operator==(const planned_task&) const = default;
};

// Files smaller than this are never split: rank 0 reading them and dealing their positions
// costs more than their pairs.
inline constexpr std::uintmax_t smallest_split_file_bytes = std::uintmax_t{16} * 1024;

// A regular file's pair count is taken as its size squared; anything else costs nothing and is
// never split, since its size is unknown until it is read. A file that costs more than a quarter
// of the run's cost per slot (thread of the job), and is at least smallest_split_file_bytes long,
// is split into shares of about that cost, at most one per slot.
std::vector<planned_task> plan_tasks(const std::vector<file_stamp>& files, int slots);

// What each task of the plan weighs when rank 0 decides how much a rank may hold: its share of
// its file's pairs, as plan_tasks takes them, but at least the mean of every task, since a small
// file, or one whose size is unknown, still costs a reading and a message.
std::vector<double> task_costs(const std::vector<file_stamp>& files,
                               const std::vector<planned_task>& plan);

}  // namespace dislocorr
