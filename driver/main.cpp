#include <new>

#include "common/console.hpp"
#include "driver/mpi_run.hpp"
#include "driver/run.hpp"

int main(int argc, char** argv) {
    // Under an MPI launcher every rank but 0 only counts what rank 0 deals it.
    dislocorr::start_mpi_job(argc, argv);
    if (dislocorr::is_mpi_worker()) return dislocorr::serve_mpi_worker();
    try {
        return dislocorr::run(argc, argv);
    } catch (const std::bad_alloc&) {
        dislocorr::fatal(argc > 0 ? argv[0] : "dislocorr", "out of memory");
    }
}
