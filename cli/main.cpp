#include <new>

#include "cli/run.hpp"
#include "common/console.hpp"
#include "ranks/mpi_run.hpp"

int main(int argc, char** argv) {
    // Under an MPI launcher every rank but 0 only counts what rank 0 deals it.
    dislocorr::start_mpi_job(argc, argv);
    if (dislocorr::is_mpi_worker()) return dislocorr::serve_mpi_worker();
    const char* invocation_name = argc > 0 ? argv[0] : "dislocorr";
    try {
        const int status = dislocorr::run(argc, argv);
        // The summary holds the integrals: losing it must not pass for a complete run.
        if (!dislocorr::out_complete()) {
            dislocorr::fatal(invocation_name, "unable to write standard output");
        }
        return status;
    } catch (const dislocorr::run_error& failure) {
        dislocorr::fatal(invocation_name, failure.what(), failure.status());
    } catch (const std::bad_alloc&) {
        dislocorr::fatal(invocation_name, "out of memory");
    }
}
