// The run as a library function: configurations in; the averaged and symmetrised maps, their
// integrals, the number of valid files and, when asked for, the statistics over the files out,
// with the doubles from which the command line writes its files; the console text through a sink.
// The command line and the Python module both run it, so that the two give the same numbers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/mesh_window.hpp"
#include "mesh/run_maps.hpp"
#include "output/profile_files.hpp"
#include "snapshot/configuration_source.hpp"
#include "snapshot/file_ledger.hpp"
#include "statistics/run_statistics.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {

// What the options of the command line ask of a run; the reading options travel with the
// configurations. The geometry is checked where it enters.
struct run_request {
    mesh_geometry geometry{};
    int threads = 0;  // as --threads: 0 for every hardware thread the process may use
    statistics_request statistics{};            // as --errors, --profiles, --ring, --blocks
    std::string invocation_name = "dislocorr";  // the start of every warning
    // With --window: the kept block; the maps, statistics and files then hold its cells alone.
    // A window that keeps the whole mesh is the whole-mesh run.
    std::optional<mesh_window> window;
    per_file_request per_file{};  // as --series, --counts, --like-pairs, --near
    // As --strict: the first warning about an input file ends the run with run_error (cause
    // input_warning) before it returns.
    bool strict = false;
    // When set, the run calls it now and then on the thread that started it (at most a few tens
    // of milliseconds of counting apart: before each file's report, while it waits for a file,
    // between blocks of pairs), and an exception it throws ends the run and leaves correlate.
    // A library caller turns an interruption (Ctrl-C) into that exception.
    std::function<void()> check_interrupt{};
    // Threads that help end the run once its files are counted (averaging, symmetrising, the
    // statistics' error maps, mirror tests and profiles), beside the thread that called it: the
    // caller's pool, idle until then and made early so that its threads have started by then.
    // Without it the run starts threads of its own for that.
    work_pool* helpers = nullptr;
};

struct run_result {
    int valid_file_count = 0;
    left_out_files left_out;  // the configurations that did not count, by reason
    run_maps maps;
    run_integrals integrals;
    // With errors and at least two valid files: the standard errors of the cells (the error
    // files) and of the integrals (the lines after the summary).
    std::optional<run_maps> errors;
    std::optional<run_integrals> integral_errors;
    // With profiles: every profile file's name and table, in the order they are written.
    std::vector<profile_file> profiles;
    // With series: a row per file, in file order.
    std::vector<series_row> series;
    // With counts: the summed pair counts and what normalises them.
    std::optional<pair_count_totals> counts;
    // With like pairs: the pp and mm maps normalised by n (n - 1), averaged and symmetrised (the
    // pm maps are those of maps).
    std::optional<run_maps> like_maps;
    std::optional<run_integrals> like_integrals;
};

// The group of each file for --groups: files in one directory (the name up to its last '/')
// belong to one group, numbered in the order the directories first appear.
std::vector<std::uint32_t> directory_groups(const std::vector<std::string>& names);

// The per-file loop (on one thread, on threads, or over MPI ranks), feeding the statistics when
// asked for, then the mean over the valid files, the symmetrisation, the integrals and what the
// statistics give. Throws run_error (cause no_valid_files, message "no valid datafiles") when no
// configuration could be opened; warns through console when errors are asked for with fewer than
// two valid files. It writes nothing but what goes to console and never ends the process.
run_result correlate(configuration_source& inputs, const run_request& request,
                     console_sink& console);

}  // namespace dislocorr
