/*
 * Builds seeded lists of files and feeds each list twice to fresh run statistics: once whole,
 * through add_files_to_map, and once through sparse_statistics. The two result vectors must agree
 * bit for bit, so the dense path serves as the reference. The files come from random positions or
 * from touched cells laid out by hand, and are made once per case so that both paths read the same
 * input. A second test checks which setups may be fed sparsely at all.
 */
#include "statistics/sparse_statistics.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "counting/pair_blocks.hpp"
#include "statistics_results.hpp"

namespace dislocorr {
namespace {

// The statistics of the files fed densely, each file's estimates made whole.
std::vector<double> dense_values(const mesh_geometry& geometry, const statistics_request& request,
                                 const std::vector<deferred_estimates>& files) {
    run_statistics statistics = make_run_statistics(geometry, request);
    cell_map scratch;
    for (const deferred_estimates& file : files) {
        for (map_statistics& map : statistics.maps) {
            // The estimate is used up before the next deferred_map call, which is handed the same
            // scratch map.
            const cell_map* estimate =
                deferred_map(file, map.map.kind, scratch, geometry.x.N, geometry.y.N);
            add_files_to_map(statistics.setup, map, {&estimate, 1});
        }
    }
    return statistics_results(statistics);
}

// The same files through sparse_statistics, handed over in runs of `run` files.
std::vector<double> sparse_values(const mesh_geometry& geometry, const statistics_request& request,
                                  const std::vector<deferred_estimates>& files, std::size_t run) {
    // Declared before `sparse`, which keeps a reference to it, so it also outlives it.
    run_statistics statistics = make_run_statistics(geometry, request);
    EXPECT_TRUE(statistics_take_files_sparsely(statistics.setup));
    sparse_statistics sparse(statistics);
    // The last run may be shorter: 12 files in runs of 5 are handed over as 5, 5 and 2.
    for (std::size_t first = 0; first < files.size(); first += run) {
        std::vector<const deferred_estimates*> handed;
        for (std::size_t f = first; f < std::min(files.size(), first + run); ++f) {
            handed.push_back(&files[f]);
        }
        // Each map gets the whole run before the next map does; only the file order within one map
        // matters, since the maps are independent.
        for (std::size_t part = 0; part < statistics.maps.size(); ++part)
            sparse.add_files(part, handed);
    }
    // Values kept aside are missing from `statistics` until this call, so it must come before the
    // results are read.
    sparse.settle();
    // A run of few pairs a file from its first file on takes them sparsely in every map.
    if (!files.empty() && holds_every_kind_sparsely(files.front()) && files.size() > 1) {
        // Equal bits alone would not show that the sparse path ran, because a map that takes every
        // file densely gives them too.
        for (std::size_t part = 0; part < statistics.maps.size(); ++part) {
            EXPECT_GT(sparse.files_taken_sparsely(part), 0u) << "map " << part;
        }
    }
    return statistics_results(statistics);
}

// One file's plan: dislocation counts at random positions, or a hand-made file.
struct file_plan {
    int plus = 0;
    int minus = 0;
    // Defaults to random, so a plan written as {12, 9} needs no third member; the two hand-made
    // kinds of file ignore plus and minus.
    enum class made { random, high_counts, almost_every_cell } how = made::random;
};

// A snapshot of plus and minus dislocations at random positions, counted as the pipeline counts
// it (kinds of few pairs as their touched cells).
deferred_estimates random_file(const mesh_geometry& geometry, std::mt19937_64& engine,
                               const file_plan& plan) {
    std::uniform_real_distribution<double> x(0.0, geometry.x.L);
    std::uniform_real_distribution<double> y(0.0, geometry.y.L);
    std::vector<pos2d> plus_list;
    std::vector<pos2d> minus_list;
    for (int n = 0; n < plan.plus; ++n) plus_list.push_back({x(engine), y(engine)});
    for (int n = 0; n < plan.minus; ++n) minus_list.push_back({x(engine), y(engine)});
    return deferred_configuration_columns(sorted_configuration(plus_list, minus_list), geometry);
}

// A kind held as touched cells by hand: `touched` cells from `first` on, `step` apart, each of
// about `count` pairs, normalised by pair_total pairs.
struct hand_made_kind {
    // Cell k of the pattern is (first + k * step) modulo cells, so a pattern may run past the last
    // cell and go on from cell 0.
    std::size_t cells;
    std::uint32_t first;
    std::uint32_t step;
    std::size_t touched;
    std::uint32_t count;
    double pair_total;
};

deferred_kind touched_kind(const hand_made_kind& made) {
    const std::size_t cells = made.cells;
    deferred_kind kind;
    kind.cell_count = static_cast<double>(cells);
    // Taken as given and not summed from the counts: 40 counts near 70000 add up to about 2.8
    // million, against the 9e6 passed with them.
    kind.pair_total = made.pair_total;
    sparse_counts counts;
    for (std::size_t k = 0; k < made.touched; ++k) {
        counts.cells.push_back(static_cast<std::uint32_t>((made.first + k * made.step) % cells));
        // The counts cycle through count, count + 1 and count + 2, so neighbouring entries differ.
        counts.counts.push_back(made.count + static_cast<std::uint32_t>(k % 3));
    }
    // Wrapping leaves the cells out of order: with 20800 cells, first 0 and step 7919, k = 3 gives
    // cell 2957 after 15838. Only the cells are sorted; the counts keep the order of k, so
    // counts[i] goes with the i-th smallest cell. The resize below cuts the counts to match if
    // duplicate cells were dropped.
    std::sort(counts.cells.begin(), counts.cells.end());
    counts.cells.erase(std::unique(counts.cells.begin(), counts.cells.end()), counts.cells.end());
    counts.counts.resize(counts.cells.size());
    kind.sparse = std::move(counts);
    // Estimates for counts 0 to 7, indexed by count. Counts of 1 to 3 fall inside the table, those
    // from 70000 on lie far past its end.
    for (std::uint32_t c = 0; c < 8; ++c) {
        kind.table.push_back(cell_estimate_of_count(c, kind.cell_count, kind.pair_total));
    }
    return kind;
}

// Every kind gets the same cells and counts, so no kind is lacking in a hand-made file.
deferred_estimates same_kinds(const deferred_kind& kind) {
    deferred_estimates file;
    for (const pair_kind k : pair_kinds) file[k] = kind;
    return file;
}

// The mesh must have more than 16,384 cells, or sparse_values fails its first expectation; 160 x
// 130 gives 20800 and 151 x 127 gives 19177.
struct sparse_case {
    std::string name;
    int N_x;
    int N_y;
    bool errors;
    bool profiles;
    std::vector<file_plan> files;
};

// A size_t does not convert to file_plan, so the braces select the vector constructor that takes a
// count and a value.
std::vector<file_plan> repeated(file_plan plan, int count) {
    return {static_cast<std::size_t>(count), plan};
}

std::vector<file_plan> joined(std::initializer_list<std::vector<file_plan>> parts) {
    std::vector<file_plan> all;
    for (const std::vector<file_plan>& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<deferred_estimates> files_of(const sparse_case& c, const mesh_geometry& geometry,
                                         std::mt19937_64& engine) {
    const std::size_t cells = static_cast<std::size_t>(c.N_x) * static_cast<std::size_t>(c.N_y);
    std::vector<deferred_estimates> files;
    // Shifts the pattern from file to file, so hand-made files of one case seldom touch the same
    // cells.
    std::uniform_int_distribution<std::uint32_t> offset(0, 999);
    for (const file_plan& plan : c.files) {
        switch (plan.how) {
            case file_plan::made::random:
                files.push_back(random_file(geometry, engine, plan));
                break;
            case file_plan::made::high_counts:
                // Counts beyond 16 bits in a few cells.
                files.push_back(
                    same_kinds(touched_kind({cells, offset(engine), 7919, 40, 70000, 9e6})));
                break;
            case file_plan::made::almost_every_cell:
                // Leaves exactly three cells untouched. With 19177 cells and first 500, the
                // pattern covers 500 to 19176 and then 0 to 496, which leaves 497 to 499.
                files.push_back(
                    same_kinds(touched_kind({cells, offset(engine), 1, cells - 3, 1, 400.0})));
                break;
        }
    }
    return files;
}

// The statistics taken from the touched cells of sparse files give every value the bits of the
// files made whole and fed one after the other: plain, symmetrised and mirror values, integrals
// and profiles, through switches between sparse and dense files and kinds a file lacks.
TEST(SparseStatistics, GiveTheBitsOfTheDenseFiles) {
    // On the 20800-cell mesh, 12 and 9 dislocations form 108 pairs of opposite sign, while the 150
    // and 140 below form 21000, more than there are cells.
    const file_plan few{12, 9};
    const file_plan dense{150, 140};
    const file_plan no_minus{14, 0};
    const file_plan no_plus{0, 11};
    // The place of a file in its list matters, above all the first, since each map decides there
    // how it takes the files that follow.
    const std::vector<sparse_case> cases = {
        {"even mesh, few pairs a file", 160, 130, true, true, repeated(few, 12)},
        {"odd mesh, varying counts", 151, 127, true, true,
         joined({{{3, 20}, {25, 2}, {1, 1}, {18, 18}}, repeated(few, 5), {{7, 30}}})},
        {"a cell touched in the first file, then not for many", 160, 130, true, true,
         joined({{few}, repeated({1, 1}, 150), {few}})},
        {"sparse, dense, sparse", 160, 130, true, true,
         joined({repeated(few, 4), {dense, dense}, repeated(few, 4), {dense}, {few}})},
        {"dense first", 160, 130, true, true, joined({{dense}, repeated(few, 6)})},
        {"first file lacks minus entries", 151, 127, true, true,
         joined({{no_minus}, repeated(few, 6)})},
        {"files lacking a kind mid-run", 160, 130, true, true,
         joined({repeated(few, 3), {no_plus, no_minus}, repeated(few, 3)})},
        {"counts of more than 16 bits", 160, 130, true, true,
         joined({{few},
                 {{0, 0, file_plan::made::high_counts}},
                 repeated(few, 3),
                 {{0, 0, file_plan::made::high_counts}}})},
        {"almost every cell touched", 151, 127, true, true,
         joined({{{0, 0, file_plan::made::almost_every_cell}},
                 repeated(few, 3),
                 {{0, 0, file_plan::made::almost_every_cell}},
                 {few}})},
        {"one valid file", 160, 130, true, true, {few}},
        {"two valid files", 160, 130, true, true, {few, {5, 17}}},
        {"errors alone", 151, 127, true, false, repeated(few, 8)},
        {"profiles alone", 151, 127, false, true, repeated(few, 8)},
    };
    const unsigned seed = 1871;
    for (const sparse_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
        // Restarted for each case, so a case's files do not depend on the cases listed before it.
        std::mt19937_64 engine(seed);
        const mesh_geometry geometry = make_mesh_geometry(1.0, 0.8, c.N_x, c.N_y);
        const std::vector<deferred_estimates> files = files_of(c, geometry, engine);
        statistics_request request{c.errors, c.profiles, default_ring(geometry)};
        const std::vector<double> expected = dense_values(geometry, request, files);
        // How the files are split into calls must not change a bit, so single files and runs of
        // five are held against the same expected values.
        for (const std::size_t run : {std::size_t{1}, std::size_t{5}}) {
            SCOPED_TRACE(testing::Message() << "runs of " << run);
            expect_same_bits(expected, sparse_values(geometry, request, files, run));
        }
    }
}

// Where the files are few or batched, or the mesh is small, the statistics take every file
// densely.
TEST(SparseStatistics, OnlyWholeMapsOfSingleFilePassesWithoutBatchesTakeFilesSparsely) {
    const mesh_geometry fine = make_mesh_geometry(1.0, 1.0, 160, 130);
    // Exactly 16,384 cells, on the limit itself, which must still count as small.
    const mesh_geometry small = make_mesh_geometry(1.0, 1.0, 128, 128);
    const profile_ring ring = default_ring(fine);
    statistics_request blocks{true, true, ring};
    blocks.block_files = 4;
    statistics_request groups{true, false, ring};
    groups.groups = true;
    // Shows that the fine mesh with this request is accepted, so the refusals of the small mesh
    // and of `blocks` come from the one thing each changes.
    EXPECT_TRUE(statistics_take_files_sparsely(
        make_run_statistics(fine, statistics_request{true, true, ring}).setup));
    EXPECT_FALSE(statistics_take_files_sparsely(
        make_run_statistics(small, statistics_request{true, true, ring}).setup));
    EXPECT_FALSE(statistics_take_files_sparsely(make_run_statistics(fine, blocks).setup));
    EXPECT_FALSE(statistics_take_files_sparsely(make_run_statistics(fine, groups).setup));
}

}  // namespace
}  // namespace dislocorr
