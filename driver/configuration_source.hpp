// The configurations of a run in processing order: files named by the caller, or snapshots that a
// library caller holds in memory. The file loop takes each one in two steps, so that what must
// happen in order (opening and reading a file: a pipe, a file named twice) stays on one thread
// while the rest runs anywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.hpp"
#include "driver/file_processing.hpp"

namespace dislocorr {

class configuration_source {
  public:
    // Every configuration is read with the reading options (columns, wrap, the box).
    static configuration_source of_files(std::vector<std::string> names, read_options reading);
    // Snapshot k is called "snapshot k" in the warnings; the rows must outlive the run and hold
    // the columns of the reading options.
    static configuration_source of_snapshots(std::vector<snapshot_table> snapshots,
                                             read_options reading);

    std::size_t size() const { return names_.size(); }
    const std::string& name(std::size_t k) const { return names_[k]; }
    // The names of the files, or of the snapshots.
    const std::vector<std::string>& names() const { return names_; }
    bool in_memory() const { return in_memory_; }
    const read_options& reading() const { return reading_; }

    // The first step, in order: the contents of file k, nothing when it cannot be opened. A
    // snapshot needs no such step and gets nothing.
    std::optional<file_contents> load(std::size_t k) const;
    // The second step, anywhere: configuration k read by the rules of a file, from what load gave.
    read_outcome read(std::size_t k, std::optional<file_contents> loaded,
                      std::string_view invocation_name) const;

  private:
    std::vector<std::string> names_;
    std::vector<snapshot_table> snapshots_;
    read_options reading_;
    bool in_memory_ = false;
};

}  // namespace dislocorr
