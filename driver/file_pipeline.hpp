// The per-file loop on several threads. Workers load the files (one after another, in file order,
// so that reading a pipe or a file named twice behaves as in a plain loop), read them and count
// their pairs, splitting a large configuration into blocks of rows that several workers count
// into their own histograms, added together by integer addition. The calling thread alone prints
// each file's text and adds its estimates to the maps, strictly in file order, so the console
// bytes, their interleaving and the maps are those of the single-threaded loop.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.hpp"
#include "correlation/cell_map.hpp"
#include "correlation/mesh_geometry.hpp"
#include "correlation/pair_kind.hpp"
#include "driver/configuration_source.hpp"
#include "driver/file_processing.hpp"

namespace dislocorr {

// Processes every file as the single-threaded loop does, with worker_count worker threads, adding
// the estimates to the totals; returns the number of valid files.
int process_files_in_parallel(configuration_source& source, std::string_view invocation_name,
                              const mesh_geometry& geometry, const read_options& reading,
                              file_totals& totals, int worker_count);

}  // namespace dislocorr
