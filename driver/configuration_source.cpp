#include "driver/configuration_source.hpp"

#include <sys/stat.h>

#include <utility>

namespace dislocorr {

std::int64_t configuration_source::count_first_file(std::string_view invocation_name) {
    const std::string& name = files_.front();
    // A name that cannot be examined goes the way of a regular file: it fails to open now and
    // again at its turn, each time with the warning.
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0 || S_ISREG(status.st_mode)) {
        return count_pass(name.c_str(), invocation_name);
    }
    first_contents_ = load_file(name.c_str());
    first_kept_ = true;
    if (!first_contents_) {
        warn_unable_to_open(invocation_name, name);
        return 0;
    }
    // Counted as count_pass counts a file, decompressed; the reading takes the kept bytes again.
    const file_text text = decompressed_text(*first_contents_);
    line_counter counter;
    counter.add(text.text);
    if (text.status.cut_short) counter.drop_open_line();
    return counter.count();
}

std::optional<file_contents> configuration_source::load(std::size_t k) {
    if (k == 0 && first_kept_) {
        first_kept_ = false;
        return std::move(first_contents_);
    }
    return load_file(files_[k].c_str());
}

}  // namespace dislocorr
