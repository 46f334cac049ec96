// The configurations of a run in processing order: files named by the caller, or snapshots that a
// library caller holds in memory, each read with the run's reading options. The file loop takes
// each one in two steps, so that what must happen in order (opening and reading a file: a pipe, a
// file named twice) stays on one thread while the rest runs anywhere.
//
// A file that is not a regular file (a pipe, a FIFO, /dev/stdin on a pipe) yields its contents
// once: the count pass over the first file reads such a file to its end, so its contents are kept
// for the file's first turn in the loop. Every other turn opens and reads its file then, so the
// same name given again later reads what is there at that time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.hpp"
#include "snapshot/file_processing.hpp"

namespace dislocorr {

class configuration_source {
  public:
    static configuration_source of_files(std::vector<std::string> names, read_options reading);
    // Snapshot k is called "snapshot k" in the warnings; the rows must outlive the run and hold
    // the columns of the reading options.
    static configuration_source of_snapshots(std::vector<snapshot_table> snapshots,
                                             read_options reading);

    std::size_t size() const { return names_.size(); }
    const std::string& name(std::size_t k) const { return names_[k]; }
    // The names of the files, or of the snapshots.
    const std::vector<std::string>& files() const { return names_; }
    bool in_memory() const { return in_memory_; }
    const read_options& reading() const { return reading_; }

    // The count pass over the first file: its number of non-empty lines; nothing, after the
    // open-failure warning, when it cannot be read. Called once, before any load; files only.
    std::optional<std::int64_t> count_first_file(std::string_view invocation_name);

    // The first step, on one thread at a time and in file order: the contents of file k,
    // nothing when it cannot be opened. A snapshot needs no such step and gets nothing.
    std::optional<file_contents> load(std::size_t k);
    // Whether file k may instead be loaded on any thread and out of order, by load_anywhere: a
    // regular file, whose bytes do not depend on when it is read, that the count pass has not
    // kept.
    bool loads_anywhere(std::size_t k) const;
    std::optional<file_contents> load_anywhere(std::size_t k) const;
    // The second step, anywhere: configuration k read by the rules of a file, from what load
    // gave.
    read_outcome read(std::size_t k, std::optional<file_contents> loaded,
                      std::string_view invocation_name) const;

  private:
    std::vector<std::string> names_;
    std::vector<snapshot_table> snapshots_;
    read_options reading_;
    bool in_memory_ = false;
    bool first_kept_ = false;
    std::optional<file_contents> first_contents_;
};

}  // namespace dislocorr
