/*
 * Turns a list of file names or in-memory tables into configurations that are read by index. A
 * file passes through count_first_file (the first one only), then load or load_anywhere, then
 * read; a snapshot goes straight to read. The bytes kept by the count pass are the one state that
 * links these calls: load hands them out once, and loads_anywhere keeps the first file on that
 * path until it has.
 */
#include "snapshot/configuration_source.hpp"

#include <sys/stat.h>

#include <utility>

namespace dislocorr {

configuration_source configuration_source::of_files(std::vector<std::string> names,
                                                    read_options reading) {
    configuration_source source;
    source.names_ = std::move(names);
    source.reading_ = reading;
    return source;
}

configuration_source configuration_source::of_snapshots(std::vector<snapshot_table> snapshots,
                                                        read_options reading) {
    configuration_source source;
    // Numbering starts at 0: three snapshots are named "snapshot 0" to "snapshot 2". size() counts
    // these names, so there must be one for each table.
    for (std::size_t k = 0; k < snapshots.size(); ++k) {
        source.names_.push_back("snapshot " + std::to_string(k));
    }
    source.snapshots_ = std::move(snapshots);
    source.reading_ = reading;
    source.in_memory_ = true;
    return source;
}

std::optional<std::int64_t> configuration_source::count_first_file(
    std::string_view invocation_name) {
    // front() needs at least one name; an empty list must be refused before this call.
    const std::string& name = names_.front();
    // A name that cannot be examined goes the way of a regular file: it fails to open now and
    // again at its turn, each time with the warning.
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0 || S_ISREG(status.st_mode)) {
        return count_pass(name.c_str(), invocation_name);
    }
    first_contents_ = load_file(name.c_str());
    // Set before the check below, so a failed load is kept as well: load(0) then returns nothing
    // without trying the file again.
    first_kept_ = true;
    if (!first_contents_) {
        warn_unable_to_open(invocation_name, name);
        return std::nullopt;
    }
    // The reading takes the kept bytes again.
    return count_pass_of_contents(*first_contents_);
}

std::optional<file_contents> configuration_source::load(std::size_t k) {
    if (in_memory()) return std::nullopt;
    // The flag tells whether the bytes are still here, since an optional that was moved from still
    // holds a value. Once it is cleared, another load(0) reads the file itself.
    if (k == 0 && first_kept_) {
        first_kept_ = false;
        return std::move(first_contents_);
    }
    return load_file(names_[k].c_str());
}

bool configuration_source::loads_anywhere(std::size_t k) const {
    // load_anywhere does not look at the kept bytes, so file 0 must go through load while they
    // wait.
    if (in_memory_ || (k == 0 && first_kept_)) return false;
    struct stat status {};
    return ::stat(names_[k].c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<file_contents> configuration_source::load_anywhere(std::size_t k) const {
    return load_file(names_[k].c_str());
}

read_outcome configuration_source::read(std::size_t k, std::optional<file_contents> loaded,
                                        std::string_view invocation_name) const {
    // A snapshot ignores the loaded argument, which is nothing for it, and must not be taken for a
    // file that failed to open.
    if (in_memory()) {
        return read_outcome_of(read_snapshot(snapshots_[k], names_[k], invocation_name, reading_),
                               names_[k], invocation_name, "it has no rows");
    }
    return read_loaded_file(std::move(loaded), names_[k], invocation_name, reading_);
}

}  // namespace dislocorr
