// The run under failures of the system, driven in process through the failure points: memory that
// runs out at any allocation point on any thread, a file that cannot be read, threads that will
// not start, any other failure while a file is added into the sums or the statistics; in the
// plain loop, the pipeline and the windowed run. Every run either gives the bytes of the run
// without the failure or throws what it met (the command line reports std::bad_alloc as "out of
// memory"); none hangs, none crashes, none frees what another thread still reads (the sanitizer
// builds run these too). The MPI dealer's are in ranks/file_dealer_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "common/failure_seam.hpp"
#include "correlation/estimate.hpp"
#include "correlation/profiles.hpp"
#include "counting/pair_blocks.hpp"
#include "mesh/mesh_geometry.hpp"
#include "output/result_files.hpp"
#include "process_runner.hpp"
#include "recording_console.hpp"
#include "run/correlate.hpp"
#include "snapshot/configuration_source.hpp"
#include "statistics/run_statistics.hpp"
#include "statistics/statistics_lanes.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {
namespace {

using testing_support::read_file_bytes;
using testing_support::temporary_directory;
using testing_support::working_directory;
using testing_support::write_file_bytes;

using testing_support::recording_console;

void append_bits(std::string& bytes, const std::vector<double>& values) {
    bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
}

void append_maps(std::string& bytes, const run_maps& maps) {
    for (const pair_kind kind : pair_kinds) {
        append_bits(bytes, maps.plain[kind].cells);
        append_bits(bytes, maps.symmetrised[kind].cells);
    }
}

void append_integrals(std::string& bytes, const run_integrals& integrals) {
    for (const pair_kind kind : pair_kinds) {
        append_bits(bytes, {integrals.plain[kind], integrals.symmetrised[kind]});
    }
}

// Every double a run gives, as bits, and its console text: equal strings, equal runs.
std::string bytes_of(const run_result& result, const recording_console& console) {
    std::string bytes = std::to_string(result.valid_file_count) + "\n" + console.out + console.err;
    append_maps(bytes, result.maps);
    append_integrals(bytes, result.integrals);
    if (result.errors) append_maps(bytes, *result.errors);
    if (result.integral_errors) append_integrals(bytes, *result.integral_errors);
    for (const profile_file& profile : result.profiles) {
        bytes += profile.name;
        append_bits(bytes, profile.table.means);
        append_bits(bytes, profile.table.standard_errors);
    }
    return bytes;
}

// Snapshot files of a few dozen to a thousand dislocations: small ones that a worker counts
// whole, two large enough to be counted in blocks on several workers, and a name that is no
// file, on a mesh small enough that the statistics take the files four at a time.
std::vector<std::string> write_snapshots(const temporary_directory& directory) {
    std::mt19937_64 generator(20261231);
    std::uniform_real_distribution<double> position(0.0, 1.0);
    std::vector<std::string> names;
    for (int k = 0; k < 14; ++k) {
        const std::string name = (directory.path() / ("conf" + std::to_string(k))).string();
        names.push_back(name);
        if (k == 6) continue;  // cannot be opened
        const int records = k == 3 || k == 10 ? 1100 : 30 + 7 * k;
        std::ostringstream text;
        text.precision(17);
        for (int i = 0; i < records; ++i) {
            text << position(generator) << ' ' << position(generator) << ' '
                 << (i % 2 == 0 ? 1 : -1) << '\n';
        }
        FILE* file = std::fopen(name.c_str(), "w");
        const std::string bytes = text.str();
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    return names;
}

struct run_setup {
    int threads;
    bool statistics;
    bool window = false;  // the cells near the origin alone, counted by the windowed run
};

const mesh_geometry geometry = make_mesh_geometry(1, 1, 16, 12);

run_request request_of(const run_setup& setup) {
    run_request request;
    request.geometry = geometry;
    request.threads = setup.threads;
    request.statistics.errors = setup.statistics;
    request.statistics.profiles = setup.statistics;
    request.statistics.ring = default_ring(geometry);
    if (setup.window) {
        request.window = make_mesh_window(geometry, 0.2, 0.2);
        request.statistics.ring = default_window_ring(*request.window);
    }
    return request;
}

// The bytes of the run, or nothing when it ran out of memory.
std::optional<std::string> run_bytes(const std::vector<std::string>& names,
                                     const run_setup& setup) {
    configuration_source source = configuration_source::of_files(names, read_options{});
    recording_console console;
    try {
        const run_result result = correlate(source, request_of(setup), console);
        return bytes_of(result, console);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

const run_setup run_setups[] = {{1, false},       {1, true},       {2, false}, {2, true},
                                {4, false},       {4, true},       {15, true}, {1, true, true},
                                {4, false, true}, {15, true, true}};

// The same run on one thread.
run_setup on_one_thread(const run_setup& setup) {
    return {1, setup.statistics, setup.window};
}

std::string trace_of(const run_setup& setup) {
    return std::to_string(setup.threads) + " threads" +
           (setup.statistics ? ", errors and profiles" : "") + (setup.window ? ", window" : "");
}

// Passages of the points of one kind in a run without failures.
std::uint64_t passages_of_a_run(const std::vector<std::string>& names, const run_setup& setup,
                                failure_site site) {
    const armed_failures counting(site, 0, false);
    EXPECT_TRUE(run_bytes(names, setup).has_value());
    return failure_point_passages(site);
}

// The allocation points a run passes, each failing once or from then on (memory that stays
// short), on every setup: the run gives its bytes or runs out of memory, nothing else. Among
// the points are the first pass of each statistics part (which once kept its waiting files and
// was fed them forever), the jobs the loader makes (whose failure once let the reporting thread
// free jobs the workers still read) and the blocks of the large files.
TEST(InjectedFailures, MemoryRunningOutAnywhereGivesTheResultsOrOutOfMemory) {
    const temporary_directory directory;
    const std::vector<std::string> names = write_snapshots(directory);
    for (const run_setup& setup : run_setups) {
        // The plain loop without statistics allocates on the calling thread only, where the
        // shortage reaches the caller as it is.
        if (setup.threads == 1 && !setup.statistics) continue;
        const std::optional<std::string> expected = run_bytes(names, on_one_thread(setup));
        ASSERT_TRUE(expected);
        const std::string& wanted = *expected;
        const std::uint64_t passages = passages_of_a_run(names, setup, failure_site::allocation);
        ASSERT_GT(passages, 10u) << trace_of(setup);
        // Every point of the smaller runs; about a hundred spread over the larger ones.
        const std::uint64_t step = std::max<std::uint64_t>(1, passages / 100);
        int out_of_memory = 0;
        for (const bool lasting : {false, true}) {
            for (std::uint64_t nth = 1; nth <= passages + 2; nth += step) {
                SCOPED_TRACE(trace_of(setup) + ", allocation point " + std::to_string(nth) +
                             (lasting ? " and after" : ""));
                std::optional<std::string> got;
                {
                    const armed_failures failing(failure_site::allocation, nth, lasting);
                    got = run_bytes(names, setup);
                }
                if (!got) {
                    ++out_of_memory;
                    continue;
                }
                EXPECT_TRUE(*got == wanted) << "a run that went on gave other bytes";
            }
        }
        EXPECT_GT(out_of_memory, 0) << trace_of(setup) << ": no point failed the run";
    }
}

// A thread that will not start, the first or any later one, and every one after it (a process
// limit): the run goes on with those that started, down to none, with the same bytes.
TEST(InjectedFailures, ThreadsThatWillNotStartLeaveTheBytesAsTheyAre) {
    const temporary_directory directory;
    const std::vector<std::string> names = write_snapshots(directory);
    for (const run_setup& setup : run_setups) {
        if (setup.threads == 1) continue;
        const std::optional<std::string> expected = run_bytes(names, on_one_thread(setup));
        ASSERT_TRUE(expected);
        const std::uint64_t starts = passages_of_a_run(names, setup, failure_site::thread_start);
        ASSERT_GE(starts, static_cast<std::uint64_t>(setup.threads)) << trace_of(setup);
        for (const bool lasting : {false, true}) {
            for (std::uint64_t nth = 1; nth <= starts; ++nth) {
                SCOPED_TRACE(trace_of(setup) + ", thread start " + std::to_string(nth) +
                             (lasting ? " and after" : ""));
                const armed_failures failing(failure_site::thread_start, nth, lasting);
                const std::optional<std::string> got = run_bytes(names, setup);
                ASSERT_TRUE(got);
                EXPECT_TRUE(*got == *expected);
            }
        }
    }
}

// A file whose reading fails, whichever it is, is reported as not opened and left out, and the
// others give the bytes of the run without it.
TEST(InjectedFailures, FileThatCannotBeReadIsLeftOutWhereverItStands) {
    const temporary_directory directory;
    const std::vector<std::string> names = write_snapshots(directory);
    for (const run_setup& setup : run_setups) {
        if (setup.threads == 1) continue;  // the plain loop opens its files itself
        const std::uint64_t reads = passages_of_a_run(names, setup, failure_site::read);
        ASSERT_EQ(reads, names.size()) << trace_of(setup);
        for (std::uint64_t nth = 1; nth <= reads; ++nth) {
            SCOPED_TRACE(trace_of(setup) + ", read " + std::to_string(nth));
            configuration_source source = configuration_source::of_files(names, read_options{});
            recording_console console;
            run_result result;
            {
                const armed_failures failing(failure_site::read, nth, false);
                result = correlate(source, request_of(setup), console);
            }
            // The file that was not read is named as one that could not be opened, beside the
            // name that is no file (the two are one when the failing read was that name's).
            std::vector<std::string> others;
            for (const std::string& name : names) {
                if (console.err.find("unable to open " + name + "\n") == std::string::npos) {
                    others.push_back(name);
                }
            }
            const std::size_t left_out = names.size() - others.size();
            ASSERT_TRUE(left_out == 1 || left_out == 2) << console.err;
            configuration_source rest = configuration_source::of_files(others, read_options{});
            recording_console rest_console;
            const run_result without =
                correlate(rest, request_of(on_one_thread(setup)), rest_console);
            EXPECT_EQ(result.valid_file_count, without.valid_file_count);
            recording_console quiet;
            EXPECT_TRUE(bytes_of(result, quiet) == bytes_of(without, quiet));
        }
    }
}

// A failure of no kind the run knows, met while a file is added into the sums or the statistics
// (on the reporting thread, a worker that adds a range of cells, a statistics lane or part),
// leaves the run as it is, once every thread has ended: the caller gets it, never other bytes,
// a hang or a crash. The workers add the files in batches whose number depends on their timing,
// so a run may pass fewer points than the one armed; it then gives the bytes of the run.
TEST(InjectedFailures, FailureWhileAddingAFileLeavesTheRunAsItIs) {
    const temporary_directory directory;
    const std::vector<std::string> names = write_snapshots(directory);
    for (const run_setup& setup : run_setups) {
        const std::optional<std::string> expected = run_bytes(names, setup);
        ASSERT_TRUE(expected);
        const std::uint64_t additions = passages_of_a_run(names, setup, failure_site::addition);
        ASSERT_GT(additions, 0u) << trace_of(setup);
        const std::uint64_t step = std::max<std::uint64_t>(1, additions / 40);
        int failed = 0;
        for (const bool lasting : {false, true}) {
            for (std::uint64_t nth = 1; nth <= additions; nth += step) {
                SCOPED_TRACE(trace_of(setup) + ", addition " + std::to_string(nth) +
                             (lasting ? " and after" : ""));
                const armed_failures failing(failure_site::addition, nth, lasting);
                try {
                    const std::optional<std::string> got = run_bytes(names, setup);
                    EXPECT_LT(failure_point_passages(failure_site::addition), nth);
                    EXPECT_TRUE(got == expected) << "a run that went on gave other bytes";
                } catch (const injected_failure&) {
                    ++failed;
                }
            }
        }
        EXPECT_GT(failed, 0) << trace_of(setup);
    }
}

// The statistics lanes of a run over ranks: lanes that will not start leave their parts to those
// that did (or to the reporting thread), and a lane that runs out of memory ends add_file or
// finish with bad_alloc instead of leaving the reporting thread waiting.
TEST(InjectedFailures, StatisticsLanesCarryOnWithFewerAndReportTheirFailure) {
    const mesh_geometry mesh = make_mesh_geometry(1, 1, 24, 20);
    statistics_request asked;
    asked.errors = true;
    asked.profiles = true;
    asked.ring = default_ring(mesh);
    std::mt19937_64 generator(77);
    std::uniform_real_distribution<double> position(0.0, 1.0);
    std::vector<configuration_estimates> files;
    for (int k = 0; k < 11; ++k) {
        std::vector<pos2d> plus;
        std::vector<pos2d> minus;
        for (int n = 0; n < 40 + 3 * k; ++n)
            plus.push_back({position(generator), position(generator)});
        for (int n = k == 4 ? 0 : 25; n > 0; --n) {
            minus.push_back({position(generator), position(generator)});
        }
        files.push_back(estimate_configuration_columns(sorted_configuration(plus, minus), mesh));
    }
    const auto errors_of = [&](int lanes) {
        run_statistics statistics = make_run_statistics(mesh, asked);
        {
            statistics_lanes feeding(statistics, lanes);
            for (const configuration_estimates& file : files) {
                feeding.add_file(configuration_estimates(file));
            }
            feeding.finish();
        }
        std::string bytes;
        const run_maps errors = error_maps(statistics);
        append_maps(bytes, errors);
        return bytes;
    };
    const std::string expected = errors_of(0);
    for (std::uint64_t nth = 1; nth <= 7; ++nth) {
        SCOPED_TRACE("lane start " + std::to_string(nth) + " and after");
        const armed_failures failing(failure_site::thread_start, nth, true);
        EXPECT_TRUE(errors_of(6) == expected);
    }
    for (const int lanes : {1, 3, 6}) {
        for (std::uint64_t nth = 1; nth <= 20; ++nth) {
            SCOPED_TRACE(std::to_string(lanes) + " lanes, allocation point " + std::to_string(nth));
            const armed_failures failing(failure_site::allocation, nth, false);
            try {
                EXPECT_TRUE(errors_of(lanes) == expected);
            } catch (const std::bad_alloc&) {
            }
        }
    }
    // Every lane passes an addition point for every file: any of them, on the reporting thread
    // without lanes, ends add_file or finish with what it threw.
    for (const int lanes : {0, 1, 3, 6}) {
        std::uint64_t additions = 0;
        {
            const armed_failures counting(failure_site::addition, 0, false);
            errors_of(lanes);
            additions = failure_point_passages(failure_site::addition);
        }
        ASSERT_EQ(additions, files.size() * static_cast<std::size_t>(std::max(lanes, 1)));
        for (std::uint64_t nth = 1; nth <= additions; ++nth) {
            SCOPED_TRACE(std::to_string(lanes) + " lanes, addition " + std::to_string(nth));
            const armed_failures failing(failure_site::addition, nth, false);
            EXPECT_THROW(errors_of(lanes), injected_failure);
        }
    }
}

// The pool's count of started threads is every thread that runs tasks at once, however soon the
// workers start one another.
TEST(InjectedFailures, PoolCountsEveryThreadItStarted) {
    constexpr int workers = 8;
    for (int round = 0; round < 100; ++round) {
        std::barrier all_running(workers + 1);
        work_pool pool(workers);
        for (int k = 0; k < workers; ++k) {
            pool.submit(0, [&all_running] { all_running.arrive_and_wait(); });
        }
        all_running.arrive_and_wait();
        ASSERT_EQ(pool.worker_count(), workers) << "round " << round;
    }
}

// Maps of distinct values on a mesh large enough that with threads each file is formatted in
// several column ranges side by side.
// Alike in type by their meaning: the maps' extents and the scale of their values.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
run_maps numbered_maps(int N_x, int N_y, double scale) {
    run_maps maps = make_run_maps(N_x, N_y);
    double value = scale;
    for (const pair_kind kind : pair_kinds) {
        for (cell_map* map : {&maps.plain[kind], &maps.symmetrised[kind]}) {
            for (double& cell : map->cells) cell = (value += 0.25 * scale);
        }
    }
    return maps;
}

// Every file of the directory, hidden ones too, with its bytes.
std::map<std::string, std::string> files_in(const std::filesystem::path& directory) {
    std::map<std::string, std::string> files;
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(directory)) {
        files[entry.path().filename().string()] = read_file_bytes(entry.path());
    }
    return files;
}

// A result writer that runs out of memory, on the calling thread or on any writing or formatting
// thread, once or from then on: the writing ends with std::bad_alloc once every thread has ended
// (the command line reports it as "out of memory", status 1), not with the process, and the
// earlier run's files stay as they were, with nothing left beside them. Unfailed, every thread
// count writes the same bytes.
TEST(InjectedFailures, ResultWritersThatRunOutOfMemoryLeaveTheOldFiles) {
    constexpr int N = 192;
    const temporary_directory directory;
    const working_directory inside(directory.path());
    const std::vector<std::string> old_names = {"pp00", "pm00", "mm_simmet00", "pp_err00"};
    for (const std::string& name : old_names) write_file_bytes(name, "old " + name + "\n");
    const std::map<std::string, std::string> old_files = files_in(directory.path());
    const auto write_files = [](int threads, bool with_errors) {
        run_outputs outputs = stage_run_outputs(with_errors, false);
        std::optional<run_maps> errors;
        if (with_errors) errors = numbered_maps(N, N, 1e-3);
        write_result_files(numbered_maps(N, N, 1.0), std::move(errors), threads, outputs);
        outputs.files.publish();
    };
    std::optional<std::map<std::string, std::string>> expected[2];
    for (const bool with_errors : {false, true}) {
        for (const int threads : {1, 2, 12, 24}) {
            const std::string setup =
                std::to_string(threads) + " threads" + (with_errors ? " with errors" : "");
            std::uint64_t passages = 0;
            {
                const armed_failures counting(failure_site::allocation, 0, false);
                write_files(threads, with_errors);
                passages = failure_point_passages(failure_site::allocation);
            }
            std::optional<std::map<std::string, std::string>>& first = expected[with_errors];
            if (!first) first = files_in(directory.path());
            const std::map<std::string, std::string>& wanted = *first;
            EXPECT_TRUE(files_in(directory.path()) == wanted) << setup << " wrote other bytes";
            ASSERT_GE(passages, 6u) << setup;
            for (const bool lasting : {false, true}) {
                for (std::uint64_t nth = 1; nth <= passages; ++nth) {
                    SCOPED_TRACE(setup + ", allocation point " + std::to_string(nth) +
                                 (lasting ? " and after" : ""));
                    for (const auto& [name, bytes] : old_files) write_file_bytes(name, bytes);
                    for (const auto& [name, bytes] : wanted) {
                        if (!old_files.contains(name)) std::filesystem::remove(name);
                    }
                    {
                        const armed_failures failing(failure_site::allocation, nth, lasting);
                        EXPECT_THROW(write_files(threads, with_errors), std::bad_alloc);
                    }
                    EXPECT_TRUE(files_in(directory.path()) == old_files);
                }
            }
        }
    }
}

// A write of a result file that fails part of the way through the file (its text made and
// written in pieces of column blocks), on one thread or with the files side by side: the run
// ends with the message that names a file and status 1, and leaves every old file as it was,
// with nothing beside them (no temporary, no lock).
TEST(InjectedFailuresDeathTest, AWriteThatFailsInTheMiddleOfAFileLeavesTheOldFiles) {
    const temporary_directory snapshots;
    const std::vector<std::string> names = write_snapshots(snapshots);
    struct failing_write {
        std::vector<std::string> options;
        std::uint64_t nth;  // the write that fails
        const char* message;
    };
    // A 300 x 300 mesh is 11 pieces a file; on one thread the 5th write is pp00's and the 14th
    // mm00's, on threads it is some file's.
    const failing_write writes[] = {
        {{"--threads", "1"}, 5, "Error: unable to write pp00\n"},
        {{"--threads", "1", "--errors", "--profiles"}, 14, "Error: unable to write mm00\n"},
        {{"--threads", "4", "--errors"}, 9, "Error: unable to write "},
        {{"--threads", "15", "--errors", "--profiles"}, 40, "Error: unable to write "},
    };
    for (const failing_write& write : writes) {
        std::string setup;
        for (const std::string& option : write.options) setup += option + " ";
        SCOPED_TRACE(setup + "write " + std::to_string(write.nth));
        const temporary_directory directory;
        for (const char* name : {"pp00", "mm00", "pm_simmet00", "pp_err00"}) {
            write_file_bytes(directory.path() / name, std::string("old ") + name + "\n");
        }
        const std::map<std::string, std::string> old_files = files_in(directory.path());
        std::vector<std::string> arguments = {"dislocorr"};
        arguments.insert(arguments.end(), write.options.begin(), write.options.end());
        for (const char* operand : {"1", "1", "300", "300"}) arguments.emplace_back(operand);
        arguments.insert(arguments.end(), names.begin(), names.end());
        std::vector<const char*> argv;
        for (const std::string& argument : arguments) argv.push_back(argument.c_str());
        EXPECT_EXIT(
            {
                const int quiet = ::open("/dev/null", O_WRONLY);
                if (quiet < 0 || ::dup2(quiet, 1) < 0) std::exit(126);
                const working_directory inside(directory.path());
                const armed_failures failing(failure_site::output_write, write.nth, false);
                std::exit(run_and_report(static_cast<int>(argv.size()), argv.data()));
            },
            testing::ExitedWithCode(1), std::string(write.message));
        EXPECT_TRUE(files_in(directory.path()) == old_files);
    }
}

// The command line in process, through the one place that turns what a run throws into its
// message and status: each kind of failure ends the process with the message a user sees and
// status 1, every old result file as it was and nothing beside them (no temporary, no lock);
// threads that will not start end nothing.
TEST(InjectedFailuresDeathTest, CommandLineEndsWithTheMessageAndLeavesTheOldFiles) {
    const temporary_directory snapshots;
    const std::vector<std::string> names = write_snapshots(snapshots);
    struct failing_run {
        const char* name;
        std::vector<std::string> options;
        failure_site site;
        int status;
        const char* message;
    };
    const failing_run runs[] = {
        {"memory on one thread",
         {"--threads", "1", "--errors"},
         failure_site::allocation,
         1,
         "error: out of memory"},
        {"memory on four",
         {"--threads", "4", "--errors", "--profiles"},
         failure_site::allocation,
         1,
         "error: out of memory"},
        {"addition on one thread",
         {"--threads", "1"},
         failure_site::addition,
         1,
         "error: injected failure while adding a file"},
        {"addition on four",
         {"--threads", "4", "--errors", "--profiles"},
         failure_site::addition,
         1,
         "error: injected failure while adding a file"},
        {"addition in a window",
         {"--threads", "4", "--errors", "--window", "0.2"},
         failure_site::addition,
         1,
         "error: injected failure while adding a file"},
        {"no thread starts",
         {"--threads", "4", "--errors"},
         failure_site::thread_start,
         0,
         "unable to open"},
    };
    for (const failing_run& run : runs) {
        SCOPED_TRACE(run.name);
        const temporary_directory directory;
        for (const char* name : {"pp00", "pm_simmet00", "pp_err00"}) {
            write_file_bytes(directory.path() / name, std::string("old ") + name + "\n");
        }
        const std::map<std::string, std::string> old_files = files_in(directory.path());
        std::vector<std::string> arguments = {"dislocorr"};
        arguments.insert(arguments.end(), run.options.begin(), run.options.end());
        for (const char* operand : {"1", "1", "16", "12"}) arguments.emplace_back(operand);
        arguments.insert(arguments.end(), names.begin(), names.end());
        std::vector<const char*> argv;
        for (const std::string& argument : arguments) argv.push_back(argument.c_str());
        EXPECT_EXIT(
            {
                // The progress and the summary are not this test's.
                const int quiet = ::open("/dev/null", O_WRONLY);
                if (quiet < 0 || ::dup2(quiet, 1) < 0) std::exit(126);
                const working_directory inside(directory.path());
                const armed_failures failing(run.site, 1, true);
                std::exit(run_and_report(static_cast<int>(argv.size()), argv.data()));
            },
            testing::ExitedWithCode(run.status), std::string(run.message));
        if (run.status != 0) {
            EXPECT_TRUE(files_in(directory.path()) == old_files);
        } else {
            EXPECT_NE(read_file_bytes(directory.path() / "pp00"), "old pp00\n");
        }
    }
}

}  // namespace
}  // namespace dislocorr
