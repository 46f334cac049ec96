// The MPI job this process belongs to, and the point-to-point messages of its ranks: the parts
// that rank 0's dealing and the other ranks' serving share. Only in the MPI build.
#pragma once

#include <mpi.h>

#include <string>

namespace dislocorr {

struct job_state {
    bool active = false;  // MPI initialised
    bool finalized = false;
    bool workers_released = false;
    int rank = 0;
    int size = 1;
};

// The one job of this process.
job_state& mpi_job();

enum message_tag : int {
    setup_tag = 1,         // rank 0 to a worker: job_setup
    task_tag = 2,          // rank 0 to a worker: file_task
    stop_tag = 3,          // rank 0 to a worker: no more tasks, leave the job
    result_tag = 4,        // a worker to rank 0: task_result
    finished_tag = 5,      // a worker to rank 0: every result sent, leaving the job
    window_setup_tag = 6,  // rank 0 to a worker: a windowed run's geometry, window and threads
    window_file_tag = 7,   // rank 0 to a worker: the sizes of the next file's lists
};

void send_bytes(const std::string& bytes, int destination, int tag);

// Receives the message that status describes (from MPI_Probe).
std::string receive_probed(const MPI_Status& status);

// On rank 0: every worker gets the stop message; results still on their way are taken and
// dropped, so no worker is left waiting in a send. Returns when every worker has left.
void release_workers();

// On rank 0: releases the workers and finalises MPI, once.
void leave_job();

}  // namespace dislocorr
