// One configuration file's turn, split in two so that the expensive half can run anywhere
// (another thread, another process) while the console text and the map additions stay in file
// order: process_configuration_file reads and counts without touching the console or the maps;
// report_file_outcome prints the file's text and adds its estimates.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/configuration.hpp"
#include "correlation/correlation.hpp"
#include "driver/result_files.hpp"

namespace dislocorr {

struct file_outcome {
    bool readable = false;    // the file opened and could be read from its first byte
    std::string diagnostics;  // standard-error text of the reading, in order
    std::size_t n_plus = 0;
    std::size_t n_minus = 0;
    int dislocation_total = 0;
    configuration_histograms histograms;
};

// The reading half: fills everything of outcome but the histograms and returns the lists, or
// nothing when the file cannot be read (outcome.readable stays false).
std::optional<configuration> read_configuration_file(const std::string& name,
                                                     std::string_view invocation_name,
                                                     file_outcome& outcome);

file_outcome process_configuration_file(const std::string& name, std::string_view invocation_name,
                                        const mesh_geometry& geometry);

// Prints "Processing file (index of count)..." and the rest of the file's console text, and adds
// its estimates to the plain maps. Returns whether the file counts as valid.
bool report_file_outcome(const file_outcome& outcome, const std::string& name, std::size_t index,
                         std::size_t count, std::string_view invocation_name, double cell_count,
                         run_maps& maps);

}  // namespace dislocorr
