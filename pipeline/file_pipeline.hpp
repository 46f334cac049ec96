// The per-file loop on several threads. A loader thread takes the files in file order, a bounded
// number ahead: regular files are read by the workers side by side, anything else (a pipe, a
// device) by the loader itself, one after the other, so that such a file named twice behaves as
// in the plain loop; with every hardware thread in use the loader stands for one worker, and
// works as one once every file is loaded. Workers read and count the files, splitting a large
// configuration into blocks of rows that several workers count into their own histograms, added
// together by integer addition. The worker that completes a run of counted files hands their
// estimates, in file order, to file_order_sums, which adds them on the workers over cell ranges,
// each range in file order, and feeds them to the parts of the statistics (when the run gathers
// them), each part in file order. The calling thread prints each file's text, strictly in file
// order; so the console bytes, their interleaving, the maps and the statistics are those of the
// single-threaded loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.hpp"
#include "config/configuration.hpp"
#include "mesh/cell_map.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/pair_kind.hpp"
#include "snapshot/configuration_source.hpp"
#include "snapshot/file_processing.hpp"

namespace dislocorr {

// How many files the pipeline reads ahead of the reporting, for a mesh of `cells` cells: as
// many as the read-ahead budget of the workers holds as 16-bit counts, at least two.
std::size_t files_read_ahead(std::uint64_t cells, int worker_count);

// Processes every configuration as the single-threaded loop does, with worker_count worker
// threads, adding the estimates to the totals and writing the console text to console; returns
// the number of valid files.
int process_files_in_parallel(configuration_source& inputs, std::string_view invocation_name,
                              const mesh_geometry& geometry, file_totals& totals, int worker_count,
                              console_sink& console);

}  // namespace dislocorr
