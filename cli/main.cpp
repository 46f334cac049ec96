#include "cli/run.hpp"
#include "ranks/mpi_run.hpp"

int main(int argc, char** argv) {
    // Under an MPI launcher every rank but 0 only counts what rank 0 deals it.
    dislocorr::start_mpi_job(argc, argv);
    if (dislocorr::is_mpi_worker()) return dislocorr::serve_mpi_worker();
    return dislocorr::run_and_report(argc, argv);
}
