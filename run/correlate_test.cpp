#include "run/correlate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/number_format.hpp"
#include "mesh/mesh_geometry.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {
namespace {

// A console that keeps what the run writes, for comparing two runs.
class recording_console final : public console_sink {
  public:
    void write_out(std::string_view text) override { out += text; }
    void flush_out() override { out += "|"; }
    void write_err(std::string_view text) override { err += text; }
    std::string out;
    std::string err;
};

// A request of the test's geometry, threads and statistics, the other fields as they come.
run_request request_of(const mesh_geometry& geometry, int threads,
                       const statistics_request& statistics = {}) {
    run_request request;
    request.geometry = geometry;
    request.threads = threads;
    request.statistics = statistics;
    request.invocation_name = "prog";
    return request;
}

// Equal bit for bit, nan included.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct snapshot_case {
    std::vector<std::vector<double>> rows;  // per snapshot: x y b, row after row
    std::vector<std::string> files;         // the same snapshots as files
};

// Seeded snapshots of a few hundred records, among them a record at the origin, written as
// files with every digit a double needs, so that the file and the rows hold the same values.
snapshot_case make_snapshots(const std::string& directory, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> position(0.0, 2.0);
    snapshot_case made;
    for (int k = 0; k < 5; ++k) {
        std::vector<double>& rows = made.rows.emplace_back();
        std::ostringstream text;
        text.precision(17);
        for (int i = 0; i < 300 + 150 * k; ++i) {
            const double b = i == 7 ? 0.0 : (i % 3 == 0 ? -1.0 : 1.0 + (i % 5 == 0 ? 1.0 : 0.0));
            const double x = i == 7 ? 0.0 : position(generator);
            const double y = i == 7 ? 0.0 : position(generator);
            rows.insert(rows.end(), {x, y, b});
            text << x << ' ' << y << ' ' << b << '\n';
        }
        const std::string name = directory + "/snapshot" + std::to_string(k) + ".txt";
        FILE* file = std::fopen(name.c_str(), "w");
        const std::string bytes = text.str();
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        made.files.push_back(name);
    }
    return made;
}

// The in-memory path of the file loop (the plain loop and the pipeline) against the files.
TEST(ThreadCount, SnapshotsInMemoryGiveTheMapsOfTheirFilesOnEveryThreadCount) {
    const std::string directory = ::testing::TempDir();
    const snapshot_case made = make_snapshots(directory, 29);
    std::vector<snapshot_table> rows;
    for (const std::vector<double>& values : made.rows) rows.push_back({values, 3});
    const mesh_geometry geometry = make_mesh_geometry(2.0, 2.0, 20, 12);
    const read_options reading{std::nullopt, false, {2.0, 2.0}};
    const statistics_request statistics{true, true, default_ring(geometry)};

    recording_console file_console;
    configuration_source files = configuration_source::of_files(made.files, reading);
    const run_result from_files =
        correlate(files, request_of(geometry, 1, statistics), file_console);
    ASSERT_TRUE(from_files.errors);
    ASSERT_EQ(from_files.profiles.size(), 24u);
    EXPECT_EQ(from_files.valid_file_count, 5);
    std::string five_origin_warnings;
    for (int k = 0; k < 5; ++k) five_origin_warnings += origin_warning;
    EXPECT_EQ(file_console.err, five_origin_warnings);
    for (const int threads : {1, 2, 4, 7}) {
        SCOPED_TRACE(threads);
        recording_console console;
        configuration_source snapshots = configuration_source::of_snapshots(rows, reading);
        const run_result in_memory =
            correlate(snapshots, request_of(geometry, threads, statistics), console);
        EXPECT_EQ(in_memory.valid_file_count, 5);
        ASSERT_TRUE(in_memory.errors);
        for (const pair_kind kind : pair_kinds) {
            EXPECT_EQ(in_memory.maps.plain[kind], from_files.maps.plain[kind]);
            EXPECT_EQ(in_memory.maps.symmetrised[kind], from_files.maps.symmetrised[kind]);
            EXPECT_EQ(in_memory.errors->plain[kind], from_files.errors->plain[kind]);
            EXPECT_EQ(in_memory.errors->symmetrised[kind], from_files.errors->symmetrised[kind]);
        }
        ASSERT_EQ(in_memory.profiles.size(), from_files.profiles.size());
        for (std::size_t p = 0; p < in_memory.profiles.size(); ++p) {
            const profile_table& memory_table = in_memory.profiles[p].table;
            const profile_table& file_table = from_files.profiles[p].table;
            EXPECT_TRUE(same_bits(memory_table.means, file_table.means));
            EXPECT_TRUE(same_bits(memory_table.standard_errors, file_table.standard_errors));
        }
        EXPECT_EQ(console.out, file_console.out);
        // The origin warning names no place, so both runs warn alike.
        EXPECT_EQ(console.err, file_console.err);
    }
}

// Snapshots of plus-minus dipoles that all lean one way along x, among free entries, as rows of
// x y b in a box of 2 x 2: the pm map differs from its mirror image, so the run warns of it.
std::vector<std::vector<double>> leaning_dipoles(unsigned seed) {
    constexpr double box = 2.0;
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> position(0.0, box);
    std::vector<std::vector<double>> rows(12);
    for (std::vector<double>& values : rows) {
        for (int i = 0; i < 80; ++i) {
            const double x = position(generator);
            const double y = position(generator);
            values.insert(values.end(), {x, y, 1.0, std::fmod(x + 0.3 * box, box), y, -1.0});
            values.insert(values.end(), {position(generator), position(generator), 1.0,
                                         position(generator), position(generator), -1.0});
        }
    }
    return rows;
}

// The end of a run (averaging, error maps, mirror tests, profiles) on the helpers of the caller's
// pool or on threads of its own, on meshes whose statistics are whole maps and on one cut into
// runs of cells, gives the warnings and every value of one thread.
TEST(ThreadCount, EndOfARunSideBySideGivesTheWarningsAndValuesOfOneThread) {
    const double box = 2.0;
    const std::vector<std::vector<double>> rows = leaning_dipoles(5);
    std::vector<snapshot_table> tables;
    for (const std::vector<double>& values : rows) tables.push_back({values, 3});
    const read_options reading{std::nullopt, false, {box, box}};
    for (const auto& [N_x, N_y] : {std::pair{16, 16}, std::pair{15, 13}, std::pair{256, 256}}) {
        const mesh_geometry geometry = make_mesh_geometry(box, box, N_x, N_y);
        const statistics_request statistics{true, true, default_ring(geometry)};
        const auto run = [&](int threads, work_pool* helpers, recording_console& console) {
            configuration_source snapshots = configuration_source::of_snapshots(tables, reading);
            run_request request = request_of(geometry, threads, statistics);
            request.helpers = helpers;
            return correlate(snapshots, request, console);
        };
        recording_console one_console;
        const run_result one = run(1, nullptr, one_console);
        ASSERT_TRUE(one.errors && one.integral_errors);
        EXPECT_NE(one_console.err.find("pm00 differs from its mirror image"), std::string::npos);
        for (const int threads : {2, 4, 15}) {
            for (const bool pooled : {false, true}) {
                SCOPED_TRACE(std::to_string(N_x) + " x " + std::to_string(N_y) + ", " +
                             std::to_string(threads) + " threads" + (pooled ? ", helpers" : ""));
                std::optional<work_pool> pool;
                if (pooled) pool.emplace(threads - 1);
                recording_console console;
                const run_result got = run(threads, pool ? &*pool : nullptr, console);
                EXPECT_EQ(console.err, one_console.err);
                ASSERT_TRUE(got.errors && got.integral_errors);
                for (const pair_kind kind : pair_kinds) {
                    EXPECT_TRUE(same_bits(got.maps.symmetrised[kind].cells,
                                          one.maps.symmetrised[kind].cells));
                    EXPECT_TRUE(
                        same_bits(got.errors->plain[kind].cells, one.errors->plain[kind].cells));
                    EXPECT_TRUE(same_bits(got.errors->symmetrised[kind].cells,
                                          one.errors->symmetrised[kind].cells));
                    EXPECT_TRUE(same_bits({got.integral_errors->plain[kind]},
                                          {one.integral_errors->plain[kind]}));
                }
                ASSERT_EQ(got.profiles.size(), one.profiles.size());
                for (std::size_t p = 0; p < got.profiles.size(); ++p) {
                    EXPECT_EQ(got.profiles[p].name, one.profiles[p].name);
                    EXPECT_TRUE(
                        same_bits(got.profiles[p].table.means, one.profiles[p].table.means));
                    EXPECT_TRUE(same_bits(got.profiles[p].table.standard_errors,
                                          one.profiles[p].table.standard_errors));
                }
            }
        }
    }
}

// Tasks side by side: every task runs once whoever claims it; a failure is rethrown once every
// thread has let go of the tasks, and no task starts after it.
TEST(ThreadCount, TasksSideBySideRunOnceAndRethrowTheFirstFailure) {
    for (const int threads : {1, 3, 8}) {
        for (const bool pooled : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + " threads" + (pooled ? ", helpers" : ""));
            std::optional<work_pool> pool;
            if (pooled && threads > 1) pool.emplace(threads - 1);
            work_pool* const helpers = pool ? &*pool : nullptr;
            std::vector<std::atomic<int>> runs(40);
            std::vector<std::function<void()>> tasks;
            for (std::atomic<int>& count : runs) tasks.emplace_back([&count] { ++count; });
            run_side_by_side(tasks, helpers, threads);
            for (const std::atomic<int>& count : runs) EXPECT_EQ(count.load(), 1);
            // On one thread the tasks run in their order, so none after the failure starts.
            std::atomic<int> started{0};
            tasks.assign(40, [&started] { ++started; });
            tasks[5] = [] { throw std::runtime_error("task five"); };
            EXPECT_THROW(run_side_by_side(tasks, helpers, threads), std::runtime_error);
            if (threads == 1) {
                EXPECT_EQ(started.load(), 5);
            }
        }
    }
}

TEST(Correlate, NoConfigurationThatCouldBeOpenedIsARunError) {
    recording_console console;
    const std::string missing = ::testing::TempDir() + "/no-such-snapshot.txt";
    try {
        configuration_source files = configuration_source::of_files({missing}, read_options{});
        correlate(files, request_of(make_mesh_geometry(1, 1, 4, 4), 2), console);
        FAIL() << "no run_error";
    } catch (const run_error& error) {
        EXPECT_EQ(error.why(), run_error::cause::no_valid_files);
        EXPECT_STREQ(error.what(), "no valid datafiles");
    }
    EXPECT_EQ(console.err, "prog warning: unable to open " + missing + "\n");
}

// A run that can be interrupted counts large files in short blocks and looks for the
// interruption between them: the same maps on every thread count, and an exception of the look
// ends the run wherever it comes.
TEST(ThreadCount, InterruptibleRunGivesTheSameMapsAndStopsWhereAsked) {
    std::mt19937_64 generator(41);
    std::uniform_real_distribution<double> position(0.0, 1.0);
    std::vector<double> rows;
    // 4,500 entries of each sign: 6e7 pairs, more than one interruptible block.
    for (int i = 0; i < 9000; ++i) {
        rows.insert(rows.end(),
                    {position(generator), position(generator), i % 2 == 0 ? 1.0 : -1.0});
    }
    const std::vector<double> few(rows.begin(), rows.begin() + 300);
    const std::vector<snapshot_table> snapshots = {{rows, 3}, {few, 3}};
    const mesh_geometry geometry = make_mesh_geometry(1, 1, 24, 16);
    const statistics_request statistics{true, false, default_ring(geometry)};
    const auto run = [&](int threads, std::function<void()> check) {
        recording_console console;
        configuration_source source = configuration_source::of_snapshots(snapshots, {});
        run_request request = request_of(geometry, threads, statistics);
        request.check_interrupt = std::move(check);
        return correlate(source, request, console);
    };
    const run_result plain = run(1, {});
    struct stop_here {};
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        int looks = 0;
        const run_result interruptible = run(threads, [&looks] { ++looks; });
        EXPECT_GT(looks, 2);
        for (const pair_kind kind : pair_kinds) {
            EXPECT_EQ(interruptible.maps.plain[kind], plain.maps.plain[kind]);
            EXPECT_EQ(interruptible.errors->plain[kind], plain.errors->plain[kind]);
        }
        // On one thread the looks come at the same places every run; on more, before each of
        // the two reports at least.
        for (const int stop_at : {1, 2, threads == 1 ? looks : 2}) {
            int left = stop_at;
            EXPECT_THROW(run(threads,
                             [&left] {
                                 if (--left == 0) throw stop_here{};
                             }),
                         stop_here);
        }
    }
}

// A ring longer than the box selects the cells that the whole box does, however long (1e307 once
// overflowed into an empty ring); a ring that holds no cell centre gets a warning.
TEST(Correlate, RingBeyondTheBoxHoldsTheCellsOfTheBox) {
    const mesh_geometry geometry = make_mesh_geometry(1, 1, 8, 8);
    const std::vector<double> rows = {0.1, 0.2, 1, 0.4, 0.9, -1, 0.7, 0.3, 1};
    const auto angular = [&](profile_ring ring, std::string& warnings) {
        recording_console console;
        configuration_source snapshots =
            configuration_source::of_snapshots({{rows, 3}}, read_options{});
        const run_result result =
            correlate(snapshots, request_of(geometry, 1, {false, true, ring}), console);
        warnings = console.err;
        for (const profile_file& file : result.profiles) {
            if (file.kind == profile_kind::angular) return file.table;
        }
        return profile_table{};
    };
    std::string warnings;
    const profile_table whole_box = angular({0, 2, 8}, warnings);
    EXPECT_EQ(warnings, "");
    ASSERT_EQ(whole_box.cell_counts.size(), 8u);
    // 63 cells: all but zero separation.
    int cells = 0;
    for (const int count : whole_box.cell_counts) cells += count;
    EXPECT_EQ(cells, 63);
    for (const double outer : {1e10, 1e150, 1e307, 1.7e308}) {
        SCOPED_TRACE(outer);
        const profile_table far = angular({0, outer, 8}, warnings);
        EXPECT_EQ(warnings, "");
        EXPECT_EQ(far.cell_counts, whole_box.cell_counts);
        EXPECT_TRUE(same_bits(far.means, whole_box.means));
    }
    for (const profile_ring beyond : {profile_ring{2, 3, 8}, profile_ring{1e307, 1.7e308, 4}}) {
        const profile_table empty = angular(beyond, warnings);
        EXPECT_EQ(warnings, "prog warning: the ring of the angular profile, " +
                                format_number(beyond.inner) + " <= r < " +
                                format_number(beyond.outer) +
                                ", holds no cell centre of the mesh: the angular profiles are "
                                "empty\n");
        EXPECT_EQ(empty.cell_counts, std::vector<int>(beyond.sectors, 0));
    }
}

// --errors with fewer than two valid files, or fewer than two blocks of them, warns once and has
// no standard errors (the command line then writes no error files); with two or more it has them
// without a word. Alike on one thread and on several, over the whole mesh and in a window.
TEST(Correlate, ErrorsOfFewerThanTwoValidFilesOrBlocksWarnAndAreLeftOut) {
    const mesh_geometry geometry = make_mesh_geometry(1, 1, 8, 8);
    const std::vector<double> records = {0.1, 0.2, 1, 0.4, 0.9, -1, 0.7, 0.3, 1, 0.55, 0.15, -1};
    const std::vector<double> other_records = {0.3, 0.6, 1, 0.8, 0.1, -1, 0.2, 0.9, -1};
    const std::vector<double> no_record = {};
    const std::string too_few_files =
        "prog warning: --errors needs at least two valid files: no standard errors, no error "
        "files\n";
    const std::string too_few_blocks =
        "prog warning: --errors needs at least two blocks or groups: no standard errors, no error "
        "files\n";
    struct errors_case {
        const char* name;
        std::vector<const std::vector<double>*> snapshots;
        std::size_t block_files;
        const std::string* warning;  // nothing: standard errors and no warning of them
    };
    const errors_case cases[] = {
        {"one file", {&records}, 0, &too_few_files},
        {"two files, one without a record", {&records, &no_record}, 0, &too_few_files},
        {"two files", {&records, &other_records}, 0, nullptr},
        {"two files in one block", {&records, &other_records}, 2, &too_few_blocks},
        {"three files in blocks of two", {&records, &other_records, &records}, 2, nullptr},
    };
    const std::optional<mesh_window> window = make_mesh_window(geometry, 0.25, 0.25);
    ASSERT_TRUE(window && !covers_whole_mesh(*window, geometry));
    for (const errors_case& c : cases) {
        for (const int threads : {1, 3}) {
            for (const bool windowed : {false, true}) {
                SCOPED_TRACE(::testing::Message() << c.name << ", " << threads << " threads"
                                                  << (windowed ? ", in a window" : ""));
                std::vector<snapshot_table> snapshots;
                for (const std::vector<double>* rows : c.snapshots) snapshots.push_back({*rows, 3});
                statistics_request statistics{true, false, default_ring(geometry)};
                statistics.block_files = c.block_files;
                run_request request = request_of(geometry, threads, statistics);
                if (windowed) request.window = window;
                recording_console console;
                configuration_source inputs =
                    configuration_source::of_snapshots(std::move(snapshots), read_options{});
                const run_result result = correlate(inputs, request, console);
                const std::size_t first = console.err.find("--errors");
                if (c.warning == nullptr) {
                    EXPECT_EQ(first, std::string::npos) << console.err;
                    EXPECT_TRUE(result.errors);
                    EXPECT_TRUE(result.integral_errors);
                    continue;
                }
                const std::string& warning = *c.warning;
                // The warning once, as the run's last line.
                ASSERT_GE(console.err.size(), warning.size());
                EXPECT_EQ(console.err.substr(console.err.size() - warning.size()), warning);
                EXPECT_EQ(console.err.find("--errors", first + 1), std::string::npos)
                    << console.err;
                EXPECT_FALSE(result.errors);
                EXPECT_FALSE(result.integral_errors);
            }
        }
    }
}

// Every profile file is named after the map whose profile it holds: the six maps in the order of
// the result files, each with its radial, angular and cut profiles, in the order the files are
// staged. The maps of pp, pm and mm pairs differ, so a profile under another map's name shows.
TEST(Correlate, EveryProfileFileIsNamedAfterItsMap) {
    const mesh_geometry geometry = make_mesh_geometry(1, 1, 10, 8);
    // Seeded records of both signs, and a ring that reaches the diagonals: the plain maps are
    // not their own mirror images there, so a plain map's angular profile is not that of its
    // symmetrised map.
    std::mt19937_64 generator(31);
    std::uniform_real_distribution<double> position(0.0, 1.0);
    std::vector<double> first;
    std::vector<double> second;
    for (int i = 0; i < 60; ++i) {
        for (std::vector<double>* rows : {&first, &second}) {
            rows->insert(rows->end(),
                         {position(generator), position(generator), i % 3 == 0 ? -1.0 : 1.0});
        }
    }
    const profile_ring ring{0.0, 0.45, 8};
    recording_console console;
    configuration_source snapshots =
        configuration_source::of_snapshots({{first, 3}, {second, 3}}, read_options{});
    const run_result result =
        correlate(snapshots, request_of(geometry, 2, {true, true, ring}), console);
    struct map_name {
        const char* name;
        pair_kind kind;
        bool symmetrised;
    };
    const map_name maps[] = {
        {"pp", pair_kind::pp, false},       {"mm", pair_kind::mm, false},
        {"pm", pair_kind::pm, false},       {"pp_simmet", pair_kind::pp, true},
        {"mm_simmet", pair_kind::mm, true}, {"pm_simmet", pair_kind::pm, true}};
    const std::pair<const char*, profile_kind> profiles[] = {{"radial", profile_kind::radial},
                                                             {"angular", profile_kind::angular},
                                                             {"cut_x", profile_kind::cut_x},
                                                             {"cut_y", profile_kind::cut_y}};
    const std::vector<std::string> staged = profile_file_names();
    ASSERT_EQ(staged.size(), std::size(maps) * std::size(profiles));
    ASSERT_EQ(result.profiles.size(), staged.size());
    std::size_t k = 0;
    for (const map_name& map : maps) {
        const cell_map& averaged =
            map.symmetrised ? result.maps.symmetrised[map.kind] : result.maps.plain[map.kind];
        for (const auto& [profile, kind] : profiles) {
            const std::string name = std::string(map.name) + "_" + profile + "00";
            SCOPED_TRACE(name);
            EXPECT_EQ(staged[k], name);
            EXPECT_EQ(result.profiles[k].name, name);
            EXPECT_EQ(result.profiles[k].kind, kind);
            std::vector<double> sums;
            std::vector<double> means;
            profile_of(make_profile_layout(geometry, kind, ring), averaged.cells, sums, means);
            EXPECT_TRUE(same_bits(result.profiles[k].table.means, means));
            ++k;
        }
    }
}

}  // namespace
}  // namespace dislocorr
