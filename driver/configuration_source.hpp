// Where each configuration file's turn gets its contents. A file that is not a regular file (a
// pipe, a FIFO, /dev/stdin on a pipe) yields its contents once: the count pass over the first
// file reads such a file to its end, so its contents are kept for the file's first turn in the
// loop. Every other turn opens and reads its file then, so the same name given again later reads
// what is there at that time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.hpp"

namespace dislocorr {

class configuration_source {
  public:
    // files must outlive the source.
    explicit configuration_source(const std::vector<std::string>& files) : files_(files) {}

    const std::vector<std::string>& files() const { return files_; }

    // The count pass over the first file: its number of non-empty lines, with the open-failure
    // warning and 0 when it cannot be read. Called once, before any load.
    std::int64_t count_first_file(std::string_view invocation_name);

    // The contents of file k (nothing when it cannot be opened), for the turns in file order.
    std::optional<file_contents> load(std::size_t k);

  private:
    const std::vector<std::string>& files_;
    bool first_kept_ = false;
    std::optional<file_contents> first_contents_;
};

}  // namespace dislocorr
