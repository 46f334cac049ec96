// The run as a library function: configurations in; the averaged and symmetrised maps, their
// integrals and the number of valid files out, with the doubles from which the command line
// writes its files; the console text through a sink. The command line and the Python module
// both run it, so that the two give the same numbers.
#pragma once

#include <string>

#include "common/console.hpp"
#include "correlation/mesh_geometry.hpp"
#include "correlation/run_maps.hpp"
#include "driver/configuration_source.hpp"

namespace dislocorr {

// What the options of the command line ask of a run. The geometry is checked where it enters.
struct run_request {
    mesh_geometry geometry{};
    int threads = 0;  // as --threads: 0 for every hardware thread the process may use
    std::string invocation_name = "dislocorr";  // the start of every warning
};

struct run_result {
    int valid_file_count = 0;
    run_maps maps;
    run_integrals integrals;
};

// The per-file loop (on one thread, on threads, or over MPI ranks), then the mean over the valid
// files, the symmetrisation and the integrals. Throws run_error (cause no_valid_files, message
// "no valid datafiles") when no configuration could be opened. It writes nothing but what goes to
// console and never ends the process.
run_result correlate(const configuration_source& inputs, const run_request& request,
                     console_sink& console);

}  // namespace dislocorr
