#include "driver/configuration_source.hpp"

#include <utility>

namespace dislocorr {

configuration_source configuration_source::of_files(std::vector<std::string> names,
                                                    read_options reading) {
    configuration_source source;
    source.names_ = std::move(names);
    source.reading_ = std::move(reading);
    return source;
}

configuration_source configuration_source::of_snapshots(std::vector<snapshot_table> snapshots,
                                                        read_options reading) {
    configuration_source source;
    for (std::size_t k = 0; k < snapshots.size(); ++k) {
        source.names_.push_back("snapshot " + std::to_string(k));
    }
    source.snapshots_ = std::move(snapshots);
    source.reading_ = std::move(reading);
    source.in_memory_ = true;
    return source;
}

std::optional<file_contents> configuration_source::load(std::size_t k) const {
    if (in_memory()) return std::nullopt;
    return load_file(names_[k].c_str());
}

read_outcome configuration_source::read(std::size_t k, std::optional<file_contents> loaded,
                                        std::string_view invocation_name) const {
    if (in_memory()) {
        return read_outcome_of(read_snapshot(snapshots_[k], names_[k], invocation_name, reading_));
    }
    return read_loaded_file(std::move(loaded), names_[k], invocation_name, reading_);
}

}  // namespace dislocorr
