#include "run/memory_estimate.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "output/result_files.hpp"
#include "pipeline/file_order_sums.hpp"
#include "pipeline/file_pipeline.hpp"

namespace dislocorr {
namespace {

int decimal_digits(int value) {
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// The files whose histograms and estimates the pipeline holds at once: the one being reported
// and those read ahead (see file_pipeline), which a large mesh keeps at two.
std::uint64_t files_in_flight(std::uint64_t cells, int threads) {
    if (threads <= 1) return 1;
    return 1 + files_read_ahead(cells, threads);
}

std::optional<std::uint64_t> read_limit_file(const std::string& path) {
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text == "max") return std::nullopt;
    try {
        const unsigned long long value = std::stoull(text);
        // cgroup v1 writes "no limit" as the largest page-aligned 64-bit value.
        if (value >= (std::uint64_t{1} << 62)) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The memory limit of this process's control group: its own directory under the usual mount
// points, or the mount's root where a container shows only its own group.
std::optional<std::uint64_t> cgroup_memory_limit() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    std::optional<std::uint64_t> least;
    const auto consider = [&least](const std::optional<std::uint64_t>& limit) {
        if (limit && (!least || *limit < *least)) least = limit;
    };
    while (std::getline(groups, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            consider(read_limit_file("/sys/fs/cgroup" + path + "/memory.max"));
            consider(read_limit_file("/sys/fs/cgroup/memory.max"));
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            consider(read_limit_file("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes"));
            consider(read_limit_file("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
        }
    }
    return least;
}

constexpr const char* address_space_source = "the address-space limit";

std::optional<std::uint64_t> address_space_limit() {
    rlimit address_space{};
    if (::getrlimit(RLIMIT_AS, &address_space) != 0 || address_space.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return address_space.rlim_cur;
}

// The stack a new thread gets (the process's default, which RLIMIT_STACK sets), with its guard.
std::uint64_t thread_stack_bytes() {
    std::uint64_t bytes = std::uint64_t{8} << 20;
    pthread_attr_t attributes;
    if (::pthread_getattr_default_np(&attributes) == 0) {
        std::size_t stack = 0;
        std::size_t guard = 0;
        if (::pthread_attr_getstacksize(&attributes, &stack) == 0 && stack > 0) bytes = stack;
        if (::pthread_attr_getguardsize(&attributes, &guard) == 0) bytes += guard;
        ::pthread_attr_destroy(&attributes);
    }
    return bytes;
}

// Each arena beside the main one reserves this much address space at once (glibc's largest
// heap on 64-bit systems).
constexpr std::uint64_t arena_reservation = std::uint64_t{64} << 20;

// The threads a run on `threads` has at once: the workers and the loader while it counts; while
// it writes, fewer (the run's thread and a pool of the others).
std::uint64_t threads_at_once(int threads) {
    if (threads <= 1) return 0;
    return static_cast<std::uint64_t>(threads) + 1;
}

std::string gigabytes(std::uint64_t bytes, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f GB", decimals, static_cast<double>(bytes) / 1e9);
    return text;
}

// The decimals that tell the estimate from the memory available: one, or as many more as the two
// need to differ ("0.13 GB ..., more than the 0.12 GB"), down to single bytes.
int decimals_telling_apart(std::uint64_t needed, std::uint64_t available) {
    int decimals = 1;
    while (decimals < 9 && gigabytes(needed, decimals) == gigabytes(available, decimals)) {
        ++decimals;
    }
    return decimals;
}

}  // namespace

// Alike in type by their meaning: the mesh's extents and the thread count.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::uint64_t run_memory_estimate(int N_x, int N_y, int threads, bool with_errors) {
    const std::uint64_t cells = static_cast<std::uint64_t>(N_x) * static_cast<std::uint64_t>(N_y);
    // With --errors every map also keeps, per cell, its shift and the sums of the deviations
    // and of their squares, and each symmetrised one the scratch of a file's mirror-averaged
    // values; the test of the mirror images keeps the same three values for half the cells of
    // pp and mm (along x) and for all of pm (half along x, half along y).
    // On threads a mesh of many cells cuts the statistics into cell ranges instead
    // (statistics_ranges_per_kind), which keep no file's whole map: each range keeps a file's
    // values of its rows and of their mirror rows, and a symmetrised map's range the file's
    // mirror-averaged values of its cells, 15 maps in all.
    const bool statistics_in_ranges =
        with_errors && threads > 1 && statistics_ranges_per_kind(cells, threads) > 1;
    const std::uint64_t maps =
        (with_errors ? (statistics_in_ranges ? 30 + 15 : 33) : 6) * sizeof(double) * cells;
    // On one thread a file holds 32-bit counts of one map at a time, which without statistics go
    // straight into the sums; with them the file's three estimate maps are kept too. On threads
    // a file in flight waits as 16-bit counts of its three maps, from which the sums and the
    // statistics make its estimates where they add them (each worker that feeds the statistics
    // one map of scratch), and a worker keeps 32-bit counts of one map of its own. A file of very
    // many pairs waits as its three estimate maps instead; like the profiles, such files are
    // left out, so that no run that fits is refused. A file whose pairs reach few cells holds no
    // counts of the mesh at all; the sums it is added to keep a 16-bit count of files per cell
    // of each map instead, within the same bounds.
    const std::uint64_t per_file =
        threads <= 1
            ? (with_errors ? 3 * sizeof(double) + sizeof(std::uint32_t) : sizeof(std::uint32_t)) *
                  cells
            : 3 * sizeof(std::uint16_t) * cells;
    const std::uint64_t block_scratch =
        threads <= 1
            ? 0
            : static_cast<std::uint64_t>(threads) * sizeof(std::uint32_t) * cells +
                  (with_errors && !statistics_in_ranges
                       ? static_cast<std::uint64_t>(std::min(threads, 6)) * sizeof(double) * cells
                       : 0);
    const std::uint64_t counting = files_in_flight(cells, threads) * per_file + block_scratch;
    // "ix<TAB>iy<TAB>-1<NEWLINE>"
    const std::uint64_t text_per_cell =
        static_cast<std::uint64_t>(decimal_digits(N_x) + decimal_digits(N_y)) + 5;
    // The result files are written in pieces as they are made: about two pieces a writing
    // thread at once, the one it makes and one that waits for an earlier piece of its file.
    // With statistics the end of a run holds more beside the maps than is counted above (the
    // error maps are made beside the statistics' values), which the texts of whole files
    // covered when they were held at once: there they stay counted, so that no run that needs
    // that memory is let in.
    const std::uint64_t pieces = 2 * static_cast<std::uint64_t>(std::max(threads, 1));
    const std::uint64_t texts = threads <= 1 ? 1 : (errors_formatted_with_results(cells) ? 12 : 6);
    const std::uint64_t writing =
        with_errors ? texts * text_per_cell * cells
                    : std::min(pieces * result_text_piece_numbers, cells) * text_per_cell;
    return maps + std::max(counting, writing);
}

std::uint64_t run_address_space_estimate(int N_x, int N_y, int threads, bool with_errors,
                                         int arenas) {
    const std::uint64_t at_once = threads_at_once(threads);
    // The main arena needs no reservation; the threads share the others.
    const std::uint64_t reserved_arenas =
        std::min<std::uint64_t>(at_once, static_cast<std::uint64_t>(std::max(arenas, 1) - 1));
    return run_memory_estimate(N_x, N_y, threads, with_errors) + at_once * thread_stack_bytes() +
           reserved_arenas * arena_reservation;
}

int allocator_arenas_within(std::uint64_t limit) {
    // The arenas take at most a sixteenth of the limit: one, the main arena, under a few
    // gigabytes, where threads that share it wait a little for one another's allocations.
    constexpr std::uint64_t most_arenas = 64;
    return static_cast<int>(
        std::clamp<std::uint64_t>(limit / (16 * arena_reservation), 1, most_arenas));
}

void fit_allocator_to_address_space() {
    if (const std::optional<std::uint64_t> limit = address_space_limit()) {
        mallopt(M_ARENA_MAX, allocator_arenas_within(*limit));
    }
}

std::optional<memory_limit> available_memory() {
    std::optional<memory_limit> least;
    const auto consider = [&least](std::uint64_t bytes, const char* source) {
        if (!least || bytes < least->bytes) least = memory_limit{bytes, source};
    };
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        consider(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size),
                 "physical memory");
    }
    if (const std::optional<std::uint64_t> cgroup = cgroup_memory_limit()) {
        consider(*cgroup, "the cgroup limit");
    }
    if (const std::optional<std::uint64_t> limit = address_space_limit()) {
        consider(*limit, address_space_source);
    }
    return least;
}

std::optional<std::string> memory_shortfall(int N_x, int N_y, int threads, bool with_errors,
                                            const std::optional<memory_limit>& available) {
    if (!available) return std::nullopt;
    const bool address_space = available->source == address_space_source;
    const auto estimate = [&](int count) {
        return address_space ? run_address_space_estimate(N_x, N_y, count, with_errors,
                                                          allocator_arenas_within(available->bytes))
                             : run_memory_estimate(N_x, N_y, count, with_errors);
    };
    const std::uint64_t needed = estimate(threads);
    if (needed <= available->bytes) return std::nullopt;
    const int decimals = decimals_telling_apart(needed, available->bytes);
    std::string message = "a " + std::to_string(N_x) + " x " + std::to_string(N_y) +
                          " mesh needs about " + gigabytes(needed, decimals) + " of memory on " +
                          std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    const std::uint64_t one_thread = estimate(1);
    if (threads > 1 && one_thread < needed) {
        message += " (" + gigabytes(one_thread, decimals) + " with --threads 1)";
    }
    message +=
        ", more than the " + gigabytes(available->bytes, decimals) + " of " + available->source;
    return message;
}

// Alike in type by their meaning: the window's extents and the thread count.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::uint64_t window_memory_estimate(int count_x, int count_y, int threads, bool with_errors) {
    const std::uint64_t cells =
        static_cast<std::uint64_t>(count_x) * static_cast<std::uint64_t>(count_y);
    const std::uint64_t workers = static_cast<std::uint64_t>(std::max(threads, 1));
    const std::uint64_t maps = 6 * sizeof(double) * cells;
    // Per thread three kinds of 32-bit pending and 64-bit total counts; then the file's totals
    // and its three estimates.
    const std::uint64_t counting =
        workers * 3 * (sizeof(std::uint32_t) + sizeof(std::uint64_t)) * (cells + 1) +
        3 * (sizeof(std::uint64_t) + sizeof(double)) * cells;
    // The texts of the six result files at once, each line at least "0\t0\t-1\n".
    const std::uint64_t texts = 6 * (7 * cells);
    // A value's shift, sum and sum of squares, for the six maps and the mirror test (half the
    // cells of pp and mm, all of pm).
    const std::uint64_t statistics = with_errors ? (6 + 2) * (3 * sizeof(double) * cells) : 0;
    return maps + std::max(counting, texts) + statistics;
}

std::optional<std::string> window_memory_shortfall(int count_x, int count_y, int N_x, int N_y,
                                                   int threads, bool with_errors,
                                                   const std::optional<memory_limit>& available) {
    const std::uint64_t needed = window_memory_estimate(count_x, count_y, threads, with_errors);
    if (!available || needed <= available->bytes) return std::nullopt;
    const int decimals = decimals_telling_apart(needed, available->bytes);
    return "a window of " + std::to_string(count_x) + " x " + std::to_string(count_y) +
           " cells of a " + std::to_string(N_x) + " x " + std::to_string(N_y) +
           " mesh needs about " + gigabytes(needed, decimals) + " of memory on " +
           std::to_string(threads) + (threads == 1 ? " thread" : " threads") + ", more than the " +
           gigabytes(available->bytes, decimals) + " of " + available->source;
}

int writing_threads(int threads) {
    return address_space_limit() ? 1 : threads;
}

// Alike in type by their meaning: the mesh's extents and the thread count.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
int threads_within_memory(int N_x, int N_y, int threads, bool with_errors,
                          const std::optional<memory_limit>& available) {
    for (int fewer = threads; fewer >= 1; --fewer) {
        if (!memory_shortfall(N_x, N_y, fewer, with_errors, available)) return fewer;
    }
    return threads;
}

}  // namespace dislocorr
