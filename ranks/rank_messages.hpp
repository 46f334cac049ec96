// The messages that rank 0 and the other ranks of an MPI job exchange, as flat byte strings: the
// job's setup, a file (or one share of a file's pairs) to count, and what counting it gave. Plain
// C++ without MPI, so the encoding can be tested on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.hpp"
#include "correlation/file_digest.hpp"
#include "counting/pair_blocks.hpp"
#include "counting/pair_histogram.hpp"
#include "mesh/mesh_geometry.hpp"
#include "ranks/task_plan.hpp"
#include "snapshot/file_processing.hpp"

namespace dislocorr {

// Everything a rank needs to count files as rank 0 would: the geometry travels as its bytes, so
// every derived constant is bit for bit rank 0's. threads is the --threads value as given (0: every
// hardware thread the receiving rank may use).
struct job_setup {
    mesh_geometry geometry{};
    int threads = 0;
    std::string invocation_name;
    read_options reading;
    // The run's sums are owned by the ranks, cell range by cell range (owned_sums.hpp): a counted
    // file's results go to rank 0 without estimates, its counts as pieces to the owners.
    bool owned_sums = false;
    std::uint64_t file_count = 0;
    // Without owned sums, when the run records a digest of every file: the integrals and near
    // means a counting rank makes beside the counts (never the counts, which rank 0 has).
    std::optional<digest_request> digest;
};

// File file_index of the run (0-based, in processing order), share `share` of `share_count`
// shares of its pairs; share_count 1 is the whole file. Of the three ways to the records, the
// message carries the one that input names: the stamp rank 0 saw at the name, the file's bytes,
// or the positions of a split file (shared by the tasks of one process, never copied there).
struct file_task {
    std::uint64_t file_index = 0;
    std::uint32_t share = 0;
    std::uint32_t share_count = 1;
    std::string name;
    task_input input = task_input::named_file;
    file_stamp stamp;
    std::optional<file_contents> contents;  // with input contents
    std::shared_ptr<const configuration_columns> positions;
};

// A whole file comes back with its counts as one piece over the whole mesh (owned_sums.hpp:
// the touched cells alone where that is shorter), from which rank 0 makes its estimates, or,
// with owned sums, without them; a share with its integer counts, which rank 0 sums before it
// forms the estimates.
struct task_result {
    std::uint64_t file_index = 0;
    std::uint32_t share = 0;
    bool out_of_memory = false;  // counting ran out of memory; outcome is empty
    // The worker found no file at the name, or not the version rank 0 stamped: rank 0 reads it.
    bool not_read_here = false;
    file_outcome outcome;
    configuration_histograms share_counts;
    // Without owned sums: a whole valid file's counts, the piece of all the mesh's cells.
    std::string counts;
    // With owned sums: the file's (or share's) counts cut for every rank, in rank order, sent by
    // the rank that counted it; never part of the result message.
    std::vector<std::string> pieces;
};

std::string encode_setup(const job_setup& setup);
job_setup decode_setup(std::string_view bytes);

std::string encode_task(const file_task& task);
file_task decode_task(std::string_view bytes);

// Share counts travel as 32-bit words when every count of the result fits, else as 64-bit.
std::string encode_result(const task_result& result);
task_result decode_result(std::string_view bytes);

}  // namespace dislocorr
