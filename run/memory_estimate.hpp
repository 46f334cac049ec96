// The memory a run will need, estimated from the mesh and the threads before anything is read,
// and the memory the process may have, so that a mesh that cannot fit is refused with a message
// instead of being killed without one by the kernel after the allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dislocorr {

// Bytes at the peak of a run on an N_x x N_y mesh with the given threads: the six maps, plus the
// larger of the counting (per file in flight a histogram and its estimates, three of each; on one
// thread without --errors the counts of one map, added straight into the sums) and
// the writing (the texts of the result files, one at a time on one thread, all six at once on
// more). Texts are taken at their shortest ("ix iy -1"), so that no run that fits is refused.
// with_errors adds the running statistics of every cell of the six maps.
std::uint64_t run_memory_estimate(int N_x, int N_y, int threads, bool with_errors = false);

// The address space such a run takes, which an address-space limit (ulimit -v) counts: the memory
// above, and for a run on threads every thread it has at once (its workers and loader while it
// counts, a thread a result file while it writes) with its stack, and the allocator arenas they
// take (at most `arenas`, each a reservation of 64 MiB).
std::uint64_t run_address_space_estimate(int N_x, int N_y, int threads, bool with_errors,
                                         int arenas);

// The allocator arenas a run may take under an address-space limit of `limit` bytes: each
// arena reserves 64 MiB whatever it holds, and a thread without one of its own shares one.
int allocator_arenas_within(std::uint64_t limit);

// Under an address-space limit, holds the allocator to the arenas that the limit leaves room
// for; without one, does nothing. Before any thread starts.
void fit_allocator_to_address_space();

struct memory_limit {
    std::uint64_t bytes;
    std::string source;  // "physical memory", "the cgroup limit", "the address-space limit"
};

// The least of the physical memory, the memory limit of the process's control group (v1 or v2)
// and its address-space limit; nothing when none is known.
std::optional<memory_limit> available_memory();

// "a 46340 x 46340 mesh needs about 135.3 GB of memory on 1 thread, more than the 24.6 GB of
// physical memory", or nothing when the estimate fits. Against an address-space limit the
// estimate is the address space.
std::optional<std::string> memory_shortfall(int N_x, int N_y, int threads, bool with_errors,
                                            const std::optional<memory_limit>& available);

// Bytes at the peak of a windowed run whose kept block is count_x x count_y cells: the six maps
// of the block, per thread the 32- and 64-bit counts of the three kinds, the file's estimates
// and, with errors, the statistics of the block's cells; the whole mesh takes no memory.
std::uint64_t window_memory_estimate(int count_x, int count_y, int threads, bool with_errors);

// The same message for a windowed run: "a window of 400 x 400 cells of a 100000 x 100000 mesh
// needs about ...", or nothing when the estimate fits.
std::optional<std::string> window_memory_shortfall(int count_x, int count_y, int N_x, int N_y,
                                                   int threads, bool with_errors,
                                                   const std::optional<memory_limit>& available);

// The threads that write the result files of a run on `threads`: all of them, but one under an
// address-space limit. There the texts of the files, with a stack and an arena for each thread
// that writes one, may not fit beside what the run holds at its end, and written one after the
// other on the calling thread, each map freed once its text is written, the run needs the least
// memory at its end. (A shortage on a writing thread also ends the run as "out of memory".)
int writing_threads(int threads);

// The threads to run: `threads`, or the most of fewer that fit into the memory available where
// `threads` do not (under an address-space limit every thread costs address space); `threads`
// when not even one fits, so that the refusal names the count asked for.
int threads_within_memory(int N_x, int N_y, int threads, bool with_errors,
                          const std::optional<memory_limit>& available);

}  // namespace dislocorr
