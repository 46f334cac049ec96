// The tasks of a run over the ranks of an MPI job, in the order rank 0 deals them: every file
// once, except that a file whose pairs are a large part of the whole run is split into equal
// shares of its pairs, so that a few large files, or one much larger than the rest, keep every
// rank busy. Plain C++ without MPI, so the plan can be tested on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dislocorr {

// Share `share` of `share_count` shares of the pairs of file `file` (0-based, in processing
// order); share_count 1 is the whole file.
struct planned_task {
    std::uint64_t file;
    std::uint32_t share;
    std::uint32_t share_count;

    bool operator==(const planned_task&) const = default;
};

// Files smaller than this are never split: reading them again on every rank would cost more
// than their pairs.
inline constexpr std::uintmax_t smallest_split_file_bytes = std::uintmax_t{16} * 1024;

// The size of every file in bytes, 0 for a file whose size cannot be had (missing, say).
std::vector<std::uintmax_t> file_sizes(const std::vector<std::string>& files);

// A file's pair count is taken as its size squared. A file that costs more than a quarter of the
// run's cost per slot (thread of the job), and is at least smallest_split_file_bytes long, is
// split into shares of about that cost, at most one per slot. Each share reads the file again.
std::vector<planned_task> plan_tasks(const std::vector<std::uintmax_t>& sizes, int slots);

}  // namespace dislocorr
