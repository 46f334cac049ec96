#include "pipeline/file_order_sums.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "counting/pair_blocks.hpp"
#include "statistics_results.hpp"

namespace dislocorr {
namespace {

// Files of a few dozen dislocations, one without plus entries, one whose crowded spot needs
// counts of more than 16 bits (its estimates wait as a map), on a mesh cut into several ranges.
std::vector<configuration_columns> varied_files(const mesh_geometry& geometry,
                                                std::mt19937_64& engine) {
    std::uniform_real_distribution<double> x(0.0, geometry.x.L);
    std::uniform_real_distribution<double> y(0.0, geometry.y.L);
    std::vector<configuration_columns> files;
    for (int k = 0; k < 40; ++k) {
        std::vector<pos2d> plus;
        std::vector<pos2d> minus;
        if (k == 11) {
            plus.assign(300, {0.25, 0.5});
        } else {
            for (int n = k == 5 ? 0 : 30; n > 0; --n) plus.push_back({x(engine), y(engine)});
        }
        for (int n = 25; n > 0; --n) minus.push_back({x(engine), y(engine)});
        files.push_back(sorted_configuration(plus, minus));
    }
    return files;
}

// Hands the files to the sums in runs of 1 to longest_run, as the pipeline's workers publish
// them, noting each valid file first where the statistics form groups; waits until all are added.
void hand_over_in_runs(file_order_sums& adding, const std::vector<configuration_columns>& files,
                       const mesh_geometry& geometry, std::mt19937_64& engine,
                       std::size_t longest_run, file_batches* groups = nullptr) {
    std::uniform_int_distribution<std::size_t> run_length(1, longest_run);
    std::size_t next = 0;
    while (next < files.size()) {
        adding.wait_for_room();
        std::vector<deferred_estimates> run;
        for (std::size_t n = run_length(engine); n > 0 && next < files.size(); --n) {
            if (groups != nullptr) note_valid_file(*groups, next);
            run.push_back(deferred_configuration_columns(files[next++], geometry));
        }
        adding.add(run, 2 * next);
    }
    adding.wait_until_added();
}

// Runs of files handed over together, as the pipeline's workers publish them, on any number of
// workers, give every cell the bits of the files added one after the other.
TEST(FileOrderSums, RunsOfFilesOnAnyWorkersGiveTheBitsOfOneFileAfterTheOther) {
    const mesh_geometry geometry = make_mesh_geometry(1, 1, 96, 64);
    const unsigned seed = 9001;
    std::mt19937_64 engine(seed);
    const std::vector<configuration_columns> files = varied_files(geometry, engine);
    ASSERT_TRUE(deferred_configuration_columns(files[11], geometry)[pair_kind::pp]->map);

    per_kind<cell_map> expected = each_kind(cell_map(96, 64));
    for (const configuration_columns& file : files) {
        add_configuration_estimates(estimate_configuration_columns(file, geometry), expected);
    }

    for (const int workers : {0, 1, 4}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << workers << " workers");
        per_kind<cell_map> sums = each_kind(cell_map(96, 64));
        {
            run_failure failures;
            work_pool pool(workers, &failures);
            file_order_sums adding(sums, nullptr, pool, 9, 5, failures);
            hand_over_in_runs(adding, files, geometry, engine, 7);
        }
        for (const pair_kind kind : pair_kinds) {
            for (std::size_t cell = 0; cell < sums[kind].cells.size(); ++cell) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(sums[kind].cells[cell]),
                          std::bit_cast<std::uint64_t>(expected[kind].cells[cell]))
                    << kind_name(kind) << ", cell " << cell;
            }
        }
    }
}

// One configuration of a case: its plus and minus entries, uniform over the box or (crowded) all
// at one point.
struct file_shape {
    int plus;
    int minus;
    bool crowded = false;
};

configuration_columns configuration_of(const file_shape& shape, std::mt19937_64& engine) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto positions = [&](int n) {
        std::vector<pos2d> list;
        for (int k = 0; k < n; ++k) {
            list.push_back(shape.crowded ? pos2d{0.25, 0.5} : pos2d{unit(engine), unit(engine)});
        }
        return list;
    };
    const std::vector<pos2d> plus = positions(shape.plus);
    const std::vector<pos2d> minus = positions(shape.minus);
    return sorted_configuration(plus, minus);
}

struct sums_case {
    std::string name;
    int mesh;
    std::vector<file_shape> files;
};

// Many files of a few dozen dislocations, their numbers varying.
// Alike in type by their meaning: the number of files and the range of their sizes.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::vector<file_shape> small_files(int count, int least, int most) {
    std::vector<file_shape> files;
    for (int k = 0; k < count; ++k) {
        const int n = least + (k * 7919) % (most - least + 1);
        files.push_back({n, n + 1 - 2 * (k % 2)});
    }
    return files;
}

std::vector<sums_case> sums_cases() {
    std::vector<sums_case> cases = {
        {"almost no cell touched", 256, small_files(90, 5, 40)},
        {"almost every cell touched", 16, small_files(12, 30, 60)},
        {"one valid file", 128, {{20, 17}}},
        {"kinds without pairs", 64, {{0, 9}, {7, 0}, {1, 1}, {1, 0}, {0, 1}, {12, 12}, {2, 0}}},
        {"counts over 16 bits", 1500, {{6, 4}, {262, 2, true}, {5, 5}, {262, 0, true}, {3, 8}}},
    };
    // The paths switch mid-run: runs of small files between files that touch most cells.
    sums_case switching{"paths switching mid-run", 96, {}};
    for (int k = 0; k < 6; ++k) {
        for (const file_shape& shape : small_files(3 + 5 * k, 4, 30))
            switching.files.push_back(shape);
        switching.files.push_back({160, 150});
    }
    cases.push_back(switching);
    return cases;
}

// The sums' bits against the dense chain: every file estimated whole and added, one after the
// other, as a run on one thread without sparse files adds it.
void expect_bits_of(const per_kind<cell_map>& expected, const per_kind<cell_map>& sums) {
    for (const pair_kind kind : pair_kinds) {
        for (std::size_t cell = 0; cell < sums[kind].cells.size(); ++cell) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(sums[kind].cells[cell]),
                      std::bit_cast<std::uint64_t>(expected[kind].cells[cell]))
                << kind_name(kind) << ", cell " << cell;
        }
    }
}

// Files added sparsely (their touched cells, the others' additions of -1.0 replayed) and densely,
// in any mixture, on any workers and on one thread, give the sums of the dense chain.
TEST(FileOrderSums, SparseAndDenseFilesGiveTheBitsOfTheDenseChain) {
    const unsigned seed = 77;
    std::mt19937_64 engine(seed);
    for (const sums_case& c : sums_cases()) {
        SCOPED_TRACE(c.name + ", seed " + std::to_string(seed));
        const mesh_geometry geometry = make_mesh_geometry(1, 1, c.mesh, c.mesh);
        std::vector<configuration_columns> files;
        for (const file_shape& shape : c.files) files.push_back(configuration_of(shape, engine));
        per_kind<cell_map> expected = each_kind(cell_map(c.mesh, c.mesh));
        std::size_t sparse_kinds = 0;
        std::size_t dense_kinds = 0;
        std::uint32_t largest_sparse_count = 0;
        for (const configuration_columns& file : files) {
            add_configuration_estimates(estimate_configuration_columns(file, geometry), expected);
            const deferred_estimates deferred = deferred_configuration_columns(file, geometry);
            for (const pair_kind kind : pair_kinds) {
                if (!deferred[kind]) continue;
                ++(deferred[kind]->sparse ? sparse_kinds : dense_kinds);
                if (!deferred[kind]->sparse) continue;
                const std::vector<std::uint32_t>& counts = deferred[kind]->sparse->counts;
                largest_sparse_count =
                    std::max(largest_sparse_count,
                             counts.empty() ? 0u : *std::max_element(counts.begin(), counts.end()));
            }
        }
        // Each case takes the paths it is named for.
        if (c.name == "almost every cell touched") {
            EXPECT_EQ(sparse_kinds, 0u);
        } else {
            EXPECT_GT(sparse_kinds, 0u);
        }
        if (c.name == "counts over 16 bits") {
            EXPECT_GT(largest_sparse_count, 0xffffu);
        }
        if (c.name == "paths switching mid-run") {
            EXPECT_GT(dense_kinds, 0u);
        }

        // On one thread, straight into the sums.
        {
            per_kind<cell_map> sums = each_kind(cell_map(c.mesh, c.mesh));
            owing_maps owing(sums[pair_kind::pp].cells.size());
            for (const configuration_columns& file : files) {
                add_configuration_columns_estimates(file, geometry, sums, owing);
            }
            settle_maps(sums, owing);
            SCOPED_TRACE("one thread");
            expect_bits_of(expected, sums);
        }
        for (const int workers : {0, 1, 4}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            per_kind<cell_map> sums = each_kind(cell_map(c.mesh, c.mesh));
            {
                run_failure failures;
                work_pool pool(workers, &failures);
                file_order_sums adding(sums, nullptr, pool, 7, 4, failures);
                hand_over_in_runs(adding, files, geometry, engine, 5);
            }
            expect_bits_of(expected, sums);
        }
    }
}

// More sparse files than the sums' 16-bit counts of files can tell apart: the cells are settled
// on the way, and the sums stay those of the dense chain.
TEST(FileOrderSums, MoreSparseFilesThanTheOwedCountsHold) {
    const mesh_geometry geometry = make_mesh_geometry(1, 1, 24, 24);
    std::mt19937_64 engine(5);
    const std::vector<configuration_columns> files = {configuration_of({3, 2}, engine),
                                                      configuration_of({2, 3}, engine)};
    per_kind<cell_map> expected = each_kind(cell_map(24, 24));
    per_kind<cell_map> sums = expected;
    owing_maps owing(sums[pair_kind::pp].cells.size());
    for (int k = 0; k < 70000; ++k) {
        const configuration_columns& file = files[static_cast<std::size_t>(k % 2)];
        add_configuration_estimates(estimate_configuration_columns(file, geometry), expected);
        add_configuration_columns_estimates(file, geometry, sums, owing);
    }
    settle_maps(sums, owing);
    expect_bits_of(expected, sums);
}

}  // namespace
}  // namespace dislocorr

namespace dislocorr {
namespace {

// Files of varying dislocation counts; a few hold so few that their kinds are counted sparsely,
// one has no plus entries and one a crowded spot whose counts need more than 16 bits.
std::vector<configuration_columns> statistics_files(const mesh_geometry& geometry,
                                                    std::mt19937_64& engine, int count) {
    std::uniform_real_distribution<double> x(0.0, geometry.x.L);
    std::uniform_real_distribution<double> y(0.0, geometry.y.L);
    std::uniform_int_distribution<int> dislocations(2, 40);
    std::vector<configuration_columns> files;
    for (int k = 0; k < count; ++k) {
        std::vector<pos2d> plus;
        std::vector<pos2d> minus;
        if (k == 3) {
            plus.assign(300, {0.25, 0.5});
        } else {
            for (int n = k == 1 ? 0 : dislocations(engine); n > 0; --n) {
                plus.push_back({x(engine), y(engine)});
            }
        }
        for (int n = dislocations(engine); n > 0; --n) minus.push_back({x(engine), y(engine)});
        files.push_back(sorted_configuration(plus, minus));
    }
    return files;
}

struct ranges_case {
    const char* name;
    int N_x;
    int N_y;
    std::size_t ranges;  // per map
    int files;
    bool errors;
    bool profiles;
    std::size_t block_files;
    bool groups;
};

// The statistics cut into cell ranges, each taking the files as a wavefront on any workers,
// give every value the bits of whole maps fed one file after the other: ranges of unequal and
// tiny sizes, boundaries inside rows, profile bins and between mirror cells, batches whose ends
// fall while the ranges are at different files, one valid file.
TEST(FileOrderSums, StatisticsInCellRangesGiveTheBitsOfWholeMapsFileAfterFile) {
    const ranges_case cases[] = {
        {"odd mesh, tiny ranges", 13, 11, 9, 23, true, true, 0, false},
        {"one cell a range on a row", 1, 7, 7, 9, true, true, 0, false},
        {"unequal ranges inside rows", 37, 29, 4, 30, true, true, 0, false},
        {"sparse files on a finer mesh", 96, 64, 5, 26, true, true, 0, false},
        {"errors alone", 20, 18, 3, 17, true, false, 0, false},
        {"profiles alone", 20, 18, 6, 17, false, true, 0, false},
        {"blocks of three and a short last one", 24, 16, 5, 29, true, true, 3, false},
        {"groups", 18, 22, 4, 31, true, true, 0, true},
        {"one valid file", 16, 12, 3, 1, true, true, 0, false},
    };
    const unsigned seed = 2027;
    for (const ranges_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
        std::mt19937_64 engine(seed);
        const mesh_geometry geometry = make_mesh_geometry(1.0, 0.8, c.N_x, c.N_y);
        const std::vector<configuration_columns> files =
            statistics_files(geometry, engine, c.files);
        statistics_request request{c.errors, c.profiles, default_ring(geometry)};
        request.block_files = c.block_files;
        request.groups = c.groups;
        std::vector<std::uint32_t> group_of_file;
        for (int f = 0; f < c.files; ++f)
            group_of_file.push_back(static_cast<std::uint32_t>(f / 5 + f % 2 * (f / 9)));

        run_statistics whole = make_run_statistics(geometry, request);
        if (c.groups) group_files(whole, group_of_file);
        for (int f = 0; f < c.files; ++f) {
            if (c.groups) note_valid_file(*whole.batches, static_cast<std::size_t>(f));
            const configuration_estimates estimates =
                estimate_configuration_columns(files[static_cast<std::size_t>(f)], geometry);
            for (map_statistics& map : whole.maps) add_file_to_map(whole.setup, map, estimates);
        }
        const std::vector<double> expected = statistics_results(whole);

        for (const int workers : {0, 1, 2, 4, 15}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            run_statistics cut = make_run_statistics(geometry, request, true);
            if (c.groups) group_files(cut, group_of_file);
            per_kind<cell_map> sums = each_kind(cell_map(c.N_x, c.N_y));
            {
                run_failure failures;
                work_pool pool(workers, &failures);
                file_order_sums adding(sums, &cut, pool, 6, 6, failures, c.ranges);
                ASSERT_EQ(
                    cut.ranges.size(),
                    run_map_choices.size() *
                        (statistics_range_ends(static_cast<std::size_t>(c.N_x * c.N_y), c.ranges)
                             .size() -
                         1));
                hand_over_in_runs(adding, files, geometry, engine, 5,
                                  c.groups ? cut.batches.get() : nullptr);
            }
            const std::vector<double> results = statistics_results(cut);
            expect_same_bits(expected, results);
        }
    }
}

// On a mesh whose statistics take sparse files sparsely, the run's first file decides how they
// are fed (whole maps when it is sparse, cell ranges otherwise); either way, on any workers,
// every value has the bits of whole maps fed one file after the other.
TEST(FileOrderSums, SparselyFedStatisticsGiveTheBitsOfWholeMapsFileAfterFile) {
    struct fed_case {
        const char* name;
        int N_x;
        int N_y;
        int files;
        int first_plus;  // the first file's plus entries: few (sparse) or many (dense)
    };
    const fed_case cases[] = {
        {"sparse first file, even mesh", 160, 130, 24, 5},
        {"sparse first file, odd mesh", 257, 257, 17, 8},
        {"dense first file", 257, 257, 12, 120},
        {"one valid file", 160, 130, 1, 5},
    };
    const unsigned seed = 2029;
    for (const fed_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
        std::mt19937_64 engine(seed);
        const mesh_geometry geometry = make_mesh_geometry(1.0, 0.8, c.N_x, c.N_y);
        std::vector<configuration_columns> files = statistics_files(geometry, engine, c.files);
        {
            std::uniform_real_distribution<double> x(0.0, geometry.x.L);
            std::vector<pos2d> plus;
            for (int n = 0; n < c.first_plus; ++n) plus.push_back({x(engine), 0.3});
            const std::vector<pos2d> minus{{0.5, 0.5}, {0.1, 0.7}};
            files.front() = sorted_configuration(plus, minus);
        }
        const statistics_request request{true, true, default_ring(geometry)};
        run_statistics whole = make_run_statistics(geometry, request);
        for (const configuration_columns& file : files) {
            const configuration_estimates estimates =
                estimate_configuration_columns(file, geometry);
            for (map_statistics& map : whole.maps) add_file_to_map(whole.setup, map, estimates);
        }
        const std::vector<double> expected = statistics_results(whole);
        for (const int workers : {0, 1, 4, 15}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            run_statistics fed = make_run_statistics(geometry, request, true);
            per_kind<cell_map> sums = each_kind(cell_map(c.N_x, c.N_y));
            {
                run_failure failures;
                work_pool pool(workers, &failures);
                file_order_sums adding(sums, &fed, pool, 6, 6, failures);
                hand_over_in_runs(adding, files, geometry, engine, 4);
            }
            EXPECT_EQ(fed.ranges.empty(), c.first_plus < 50);
            const std::vector<double> results = statistics_results(fed);
            expect_same_bits(expected, results);
        }
    }
}

// The ends of the ranges: none empty, every cell in one, at multiples of four where long.
TEST(FileOrderSums, StatisticsRangeEndsCoverTheMapWithoutEmptyRanges) {
    for (const std::size_t cells : {1u, 3u, 7u, 64u, 4096u, 65537u}) {
        for (const std::size_t wanted : {1u, 2u, 5u, 15u, 100u}) {
            const std::vector<std::size_t> ends = statistics_range_ends(cells, wanted);
            ASSERT_EQ(ends.front(), 0u);
            ASSERT_EQ(ends.back(), cells);
            EXPECT_EQ(ends.size() - 1, std::min(wanted, cells)) << cells << " cells";
            for (std::size_t k = 1; k < ends.size(); ++k) {
                EXPECT_LT(ends[k - 1], ends[k]);
                if (cells / wanted >= 16 && k + 1 < ends.size()) {
                    EXPECT_EQ(ends[k] % 4, 0u);
                }
            }
        }
    }
}

}  // namespace
}  // namespace dislocorr
