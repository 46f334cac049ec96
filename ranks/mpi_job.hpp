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
    piece_tag = 8,         // any rank to the owner of a range of cells: a file's counts there
    sums_tag = 9,          // an owner to rank 0: its cells of the three sums, every file added
    leave_tag = 10,        // rank 0 to a worker: every rank has stopped sending, finalise
};

void send_bytes(const std::string& bytes, int destination, int tag);

// Sends without waiting: the bytes are kept until the send completes, which sends_pending and
// the leaving of the job see to.
void send_later(std::string bytes, int destination, int tag);
// Whether a send_later has not completed yet (completed ones are let go here).
bool sends_pending();

// Receives the message that status describes (from MPI_Probe).
std::string receive_probed(const MPI_Status& status);

// On rank 0: every worker gets the stop message; whatever is still on its way is taken and
// dropped, on every rank, so that no rank is left waiting in a send: each worker reports when its
// own sends have completed, and once all have (rank 0's too) the leave message lets them
// finalise. Returns when every worker has been told to leave.
void release_workers();

// On a worker, after the stop message: the same, until rank 0's leave message.
void drain_until_leave();

// On rank 0: releases the workers and finalises MPI, once.
void leave_job();

}  // namespace dislocorr
