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

#include "correlation/cell_map.hpp"
#include "correlation/mesh_geometry.hpp"
#include "correlation/pair_kind.hpp"
#include "driver/configuration_source.hpp"

namespace dislocorr {

// Processes every file as the single-threaded loop does, with worker_count worker threads, adding
// the estimates to sums; returns the number of valid files.
int process_files_in_parallel(configuration_source& source, std::string_view invocation_name,
                              std::uint64_t copy_limit, const mesh_geometry& geometry,
                              per_kind<cell_map>& sums, int worker_count);

}  // namespace dislocorr
