// The per-file outputs of a run (series, counts, like-sign maps) and the standard errors over
// blocks and groups, each against a plain computation: pairs counted by a double loop with the
// binning rule, and means and standard deviations taken in two passes over the files' maps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "correlation/file_digest.hpp"
#include "correlation/profiles.hpp"
#include "matrixio/matrix_text.hpp"
#include "mesh/binning.hpp"
#include "mesh/mesh_geometry.hpp"
#include "output/campaign_files.hpp"
#include "process_runner.hpp"
#include "run/correlate.hpp"

namespace dislocorr {
namespace {

// Drops normal output and collects the error text, so that a test can compare the warnings of a
// run as one string; an empty string means that nothing was written there.
class quiet_console final : public console_sink {
  public:
    void write_out(std::string_view /*text*/) override {}
    void flush_out() override {}
    void write_err(std::string_view text) override { err += text; }
    std::string err;
};

struct point {
    double x;
    double y;
};
// The positions of one file, split by sign. The expected values are computed from these lists and
// not from the file.
struct snapshot {
    std::vector<point> plus;
    std::vector<point> minus;
};

constexpr double box = 2.0;

// One even and one odd axis, so that both layouts take part: along x zero separation is the centre
// of cell 5, along y it is the boundary between cells 3 and 4. The mesh has 70 cells, the number
// written out in the tests below.
const mesh_geometry& test_geometry() {
    static const mesh_geometry geometry = make_mesh_geometry(box, box, 10, 7);
    return geometry;
}

// Seeded snapshots of unit entries in [0, box), written with every digit a double needs; the
// first of a directory has no minus entries and one of them a single plus entry, so that kinds
// without pairs and lists of one take part.
std::vector<std::string> write_snapshots(const std::filesystem::path& root,
                                         const std::vector<std::string>& directories,
                                         std::vector<snapshot>& made, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> position(0.0, box);
    std::vector<std::string> names;
    for (std::size_t d = 0; d < directories.size(); ++d) {
        std::filesystem::create_directories(root / directories[d]);
        // The number runs on across directories, so names stay distinct when a directory is listed
        // several times.
        const std::string name = (root / directories[d] / ("conf" + std::to_string(d))).string();
        // The reference holds for this pass alone: the next emplace_back may move the vector's
        // elements.
        snapshot& s = made.emplace_back();
        // File 0 gets 40 plus and no minus entries, file 3 one plus and 45 minus, file 7 89 plus
        // and 65 minus. The sizes differ from file to file so that the integrals of pp and mm,
        // which depend on them, have a spread to measure.
        const int plus = d == 3 ? 1 : 40 + static_cast<int>(d) * 7;
        const int minus = d == 0 ? 0 : 30 + static_cast<int>(d) * 5;
        std::ostringstream text;
        // With 17 significant digits a double survives the way through text unchanged. With fewer,
        // a separation close to a cell boundary could be counted in another cell than in the lists
        // kept in memory.
        text.precision(17);
        for (int i = 0; i < plus + minus; ++i) {
            // Braces evaluate from left to right, so x is drawn before y; a function call's
            // arguments would leave that order open.
            const point p{position(generator), position(generator)};
            (i < plus ? s.plus : s.minus).push_back(p);
            text << p.x << ' ' << p.y << ' ' << (i < plus ? 1 : -1) << '\n';
        }
        FILE* file = std::fopen(name.c_str(), "w");
        const std::string bytes = text.str();
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        names.push_back(name);
    }
    return names;
}

// The pair counts of one kind by a double loop: every ordered pair of different entries, the
// separation from the first list's entry to the second's.
std::vector<std::uint64_t> plain_counts(const std::vector<point>& from,
                                        const std::vector<point>& to, bool same_list) {
    const mesh_geometry& g = test_geometry();
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(g.x.N * g.y.N), 0);
    for (std::size_t i = 0; i < from.size(); ++i) {
        for (std::size_t j = 0; j < to.size(); ++j) {
            // An entry is skipped against itself only within one list; between plus and minus,
            // equal indices are two different entries and their pair counts.
            if (same_list && i == j) continue;
            // The direction matters for pm: subtracting the other way round would give the map
            // mirrored through zero separation.
            const int ix = mesh_cell(to[j].x - from[i].x, g.x);
            const int iy = mesh_cell(to[j].y - from[i].y, g.y);
            // Like-sign pairs are met as (i, j) and as (j, i), so a list of n entries adds n (n -
            // 1) counts in total.
            ++counts[cell_index(ix, iy, g.y.N)];
        }
    }
    return counts;
}

// The switch names each kind and leaves pp to the return after it, so that the function ends in a
// return on each path. For pm the separation runs from plus to minus.
std::vector<std::uint64_t> plain_counts_of(const snapshot& s, pair_kind kind) {
    switch (kind) {
        case pair_kind::pm:
            return plain_counts(s.plus, s.minus, false);
        case pair_kind::mm:
            return plain_counts(s.minus, s.minus, true);
        case pair_kind::pp:
            break;
    }
    return plain_counts(s.plus, s.plus, true);
}

// A file's estimate of a kind from its plain counts, normalised by `pairs`; empty without pairs.
std::vector<double> plain_estimate(const std::vector<std::uint64_t>& counts, double pairs) {
    // An empty result marks a kind without pairs and keeps the division below from dividing by
    // zero; callers test for it or loop over nothing.
    if (pairs == 0.0) return {};
    std::vector<double> estimate;
    for (const std::uint64_t count : counts) {
        // The count relative to an even spread over the cells, less one. With 70 cells and 1400
        // pairs an even spread puts 20 in a cell: 20 * 70 / 1400 - 1 = 0, and a count of 40 gives
        // 1.
        estimate.push_back(static_cast<double>(count) * static_cast<double>(counts.size()) / pairs -
                           1.0);
    }
    return estimate;
}

// For like signs this is n * n, which includes each entry paired with itself, although
// plain_counts leaves those out. The integral of a like-sign estimate is therefore n (n - 1) / n^2
// - 1 = -1 / n, for example -0.025 for 40 entries, while that of pm is zero up to rounding.
double pairs_of(const snapshot& s, pair_kind kind) {
    const double p = static_cast<double>(s.plus.size());
    const double m = static_cast<double>(s.minus.size());
    return kind == pair_kind::pp ? p * p : kind == pair_kind::mm ? m * m : p * m;
}

// Two passes over the batches' values: their mean, then s / sqrt(V).
double two_pass_standard_error(const std::vector<double>& values) {
    // Needs at least two values, since one value would divide by n - 1 = 0. For 1, 2 and 3 the
    // mean is 2, the squares sum to 2, s is 1 and the result 1 / sqrt(3) = 0.577.
    double mean = 0.0;
    for (const double v : values) mean += v;
    mean /= static_cast<double>(values.size());
    double squares = 0.0;
    for (const double v : values) squares += (v - mean) * (v - mean);
    const double n = static_cast<double>(values.size());
    return std::sqrt(squares / (n - 1.0)) / std::sqrt(n);
}

// The two lists differ in length: snapshots holds the eight files that exist, names these and the
// missing one. Up to place 3 the indices agree; from place 5 on, names[k] belongs to snapshots[k -
// 1].
struct campaign {
    std::filesystem::path root;
    std::vector<snapshot> snapshots;
    std::vector<std::string> names;
};

// Eight files in three directories, with a missing file among them.
const campaign& test_campaign() {
    // A static local, so the files are written on the first call and shared by the tests that run
    // in the same process.
    static const campaign made = [] {
        campaign c;
        // ctest runs each test in a process of its own, side by side.
        c.root = std::filesystem::path(::testing::TempDir()) /
                 ("campaign_test_" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left behind.
        std::filesystem::remove_all(c.root);
        c.names =
            write_snapshots(c.root, {"a", "a", "a", "b", "b", "c", "c", "c"}, c.snapshots, 41);
        // Place 4 is right after the first file of b, so the missing file interrupts a directory
        // and also falls inside a block of three. It never enters snapshots.
        c.names.insert(c.names.begin() + 4, (c.root / "b" / "missing").string());
        return c;
    }();
    return made;
}

// Requests with only the named fields set.
statistics_request errors_over(std::size_t block_files, bool groups = false) {
    statistics_request request;
    request.errors = true;
    request.block_files = block_files;
    request.groups = groups;
    return request;
}

per_file_request asking(bool series, bool counts, bool like_pairs,
                        std::optional<double> near_radius = std::nullopt) {
    per_file_request request;
    request.series = series;
    request.counts = counts;
    request.like_pairs = like_pairs;
    request.near_radius = near_radius;
    return request;
}

// One run over the campaign's files with a console and a source of its own, so that nothing is
// carried from one call to the next. The warnings are handed back if the caller passes a string
// for them.
run_result run_campaign(int threads, const statistics_request& statistics,
                        const per_file_request& per_file, std::string* warnings = nullptr) {
    const campaign& c = test_campaign();
    quiet_console console;
    configuration_source files =
        configuration_source::of_files(c.names, read_options{std::nullopt, false, {box, box}});
    run_result result = correlate(
        files, {test_geometry(), threads, statistics, "prog", std::nullopt, per_file}, console);
    if (warnings != nullptr) *warnings = console.err;
    return result;
}

// The valid files' estimates of a kind, in file order; a kind without pairs gives zeros.
std::vector<std::vector<double>> plain_estimates(pair_kind kind) {
    std::vector<std::vector<double>> estimates;
    for (const snapshot& s : test_campaign().snapshots) {
        std::vector<double> e = plain_estimate(plain_counts_of(s, kind), pairs_of(s, kind));
        // The zeros keep the file in its batch: it adds nothing to the sum but still counts in the
        // number the sum is divided by.
        if (e.empty()) e.assign(static_cast<std::size_t>(10 * 7), 0.0);
        estimates.push_back(e);
    }
    return estimates;
}

// Counts are integers, so they are compared exactly, and the expected values do not depend on the
// number of threads.
TEST(ThreadCount, CampaignCountsAreThoseOfAPlainPairLoop) {
    const std::vector<snapshot>& snapshots = test_campaign().snapshots;
    for (const int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        const run_result result = run_campaign(threads, {}, asking(false, true, false));
        ASSERT_TRUE(result.counts);
        // Nine names are passed, and the missing file must not be counted.
        EXPECT_EQ(result.counts->valid_files, 8);
        for (const pair_kind kind : pair_kinds) {
            SCOPED_TRACE(kind_name(kind));
            std::vector<std::uint64_t> expected(70, 0);
            std::uint64_t normaliser = 0;
            for (const snapshot& s : snapshots) {
                const std::vector<std::uint64_t> counts = plain_counts_of(s, kind);
                for (std::size_t c = 0; c < counts.size(); ++c) expected[c] += counts[c];
                // The products are small whole numbers, which a double holds exactly, so the
                // conversion loses nothing. For pp and mm this is the sum of n * n, not of the n
                // (n - 1) pairs counted.
                normaliser += static_cast<std::uint64_t>(pairs_of(s, kind));
            }
            EXPECT_EQ(result.counts->counts[kind], expected);
            EXPECT_EQ(result.counts->normalisers[kind], normaliser);
        }
    }
}

TEST(Campaign, SeriesHoldsEachFilesIntegralAndNearMeanInFileOrder) {
    const campaign& c = test_campaign();
    // Cells are 0.2 by 0.286 here. The rows of centres at y = -0.143 and 0.143 each have five
    // within 0.45 of zero, those at -0.429 and 0.429 one each, 12 cells in all. No centre lies
    // close enough to the circle for rounding to decide.
    const double radius = 0.45;
    const run_result result = run_campaign(2, {}, asking(true, false, false, radius));
    ASSERT_EQ(result.series.size(), c.names.size());
    // The near disc by its definition, cell by cell.
    const mesh_geometry& g = test_geometry();
    std::vector<std::size_t> near;
    for (int ix = 0; ix < g.x.N; ++ix) {
        for (int iy = 0; iy < g.y.N; ++iy) {
            // Cell 5 of the 10 along x is centred on zero; along y, with 7 cells, the centres
            // nearest to zero are half a cell to either side.
            const double x = (ix - g.x.N / 2.0) * g.x.cell_size;
            const double y = (iy - g.y.N / 2.0) * g.y.cell_size;
            if (std::hypot(x, y) <= radius) near.push_back(cell_index(ix, iy, g.y.N));
        }
    }
    ASSERT_FALSE(near.empty());
    // Counts the files that exist and so indexes snapshots; it stays put at the missing file and
    // lags one behind k from there on.
    std::size_t valid = 0;
    for (std::size_t k = 0; k < c.names.size(); ++k) {
        const series_row& row = result.series[k];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.name, c.names[k]);
        // The missing file keeps its row in its place, marked as not valid and with nan for its
        // values, so that the rows still line up with the names.
        if (k == 4) {
            EXPECT_FALSE(row.valid);
            EXPECT_TRUE(std::isnan(row.digest.near[pair_kind::pp]));
            continue;
        }
        const snapshot& s = c.snapshots[valid++];
        EXPECT_TRUE(row.valid);
        EXPECT_EQ(row.n_plus, s.plus.size());
        EXPECT_EQ(row.n_minus, s.minus.size());
        for (const pair_kind kind : pair_kinds) {
            SCOPED_TRACE(kind_name(kind));
            const std::vector<double> e =
                plain_estimate(plain_counts_of(s, kind), pairs_of(s, kind));
            // The first file has no minus entries: its pm and mm columns must read as nan, not as
            // the zeros that plain_estimates puts in for the averages.
            if (e.empty()) {
                EXPECT_TRUE(std::isnan(row.digest.integral[kind]));
                EXPECT_TRUE(std::isnan(row.digest.near[kind]));
                continue;
            }
            double integral = 0.0;
            // Dividing by the 70 cells makes the integral the mean over the mesh, as if the box
            // had unit area.
            for (const double v : e) integral += v / 70.0;
            double near_sum = 0.0;
            for (const std::size_t cell : near) near_sum += e[cell];
            EXPECT_NEAR(row.digest.integral[kind], integral, 1e-13);
            EXPECT_NEAR(row.digest.near[kind], near_sum / static_cast<double>(near.size()), 1e-13);
        }
    }
}

// The counts of a file add up to exactly n (n - 1), so with this normalisation the integral of its
// estimate is zero up to rounding, instead of the -1 / n that n * n gives.
TEST(Campaign, LikePairMapsAreNormalisedByThePairsThatExist) {
    const run_result result = run_campaign(3, {}, asking(false, false, true));
    ASSERT_TRUE(result.like_maps);
    for (const pair_kind kind : {pair_kind::pp, pair_kind::mm}) {
        SCOPED_TRACE(kind_name(kind));
        std::vector<double> mean(70, 0.0);
        for (const snapshot& s : test_campaign().snapshots) {
            const double n =
                static_cast<double>(kind == pair_kind::pp ? s.plus.size() : s.minus.size());
            const std::vector<double> e = plain_estimate(plain_counts_of(s, kind), n * (n - 1.0));
            // A list of no entries or one has n (n - 1) = 0 pairs, and its empty estimate adds
            // nothing here. The divisor stays 8, so such a file weighs as zeros in the mean: file
            // 0 for mm, file 3 for pp.
            for (std::size_t c = 0; c < e.size(); ++c) mean[c] += e[c] / 8.0;
        }
        for (std::size_t c = 0; c < mean.size(); ++c) {
            EXPECT_NEAR(result.like_maps->plain[kind].cells[c], mean[c], 1e-12) << "cell " << c;
        }
    }
}

// The standard errors of the cells and of the integrals over batches of the valid files, by
// their definition: the batch means, then the two-pass standard error over them.
struct batching_case {
    // Used in SCOPED_TRACE, so that a failure says which batching it belongs to.
    const char* name;
    statistics_request statistics;
    std::vector<std::vector<std::size_t>> batches;  // valid files by their place among them
};

TEST(Campaign, ErrorsOverBlocksAndGroupsAreThoseOfTheBatchMeans) {
    // Blocks are made of valid files in file order. The missing one takes no place in them, so the
    // second block of three holds the valid files 3, 4 and 5.
    const statistics_request blocks_of_3 = errors_over(3);
    const statistics_request blocks_of_4 = errors_over(4);
    const statistics_request groups = errors_over(0, true);
    const std::vector<batching_case> cases = {
        {"blocks of 3, the last one short", blocks_of_3, {{0, 1, 2}, {3, 4, 5}, {6, 7}}},
        {"blocks of 4", blocks_of_4, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
        // The missing file lies in b; the valid ones of b are files 3 and 4 of the valid ones.
        {"groups by directory", groups, {{0, 1, 2}, {3, 4}, {5, 6, 7}}},
    };
    for (const batching_case& test : cases) {
        SCOPED_TRACE(test.name);
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(threads);
            const run_result result = run_campaign(threads, test.statistics, {});
            ASSERT_TRUE(result.errors);
            for (const pair_kind kind : pair_kinds) {
                SCOPED_TRACE(kind_name(kind));
                const std::vector<std::vector<double>> files = plain_estimates(kind);
                std::vector<std::vector<double>> means;
                for (const std::vector<std::size_t>& batch : test.batches) {
                    std::vector<double> mean(70, 0.0);
                    for (const std::size_t f : batch) {
                        for (std::size_t c = 0; c < 70; ++c) mean[c] += files[f][c];
                    }
                    // A batch is averaged over its own size, so the short block {6, 7} divides by
                    // 2. Its mean then counts as much as the others in the standard error.
                    for (double& v : mean) v /= static_cast<double>(batch.size());
                    means.push_back(mean);
                }
                std::vector<double> integrals;
                for (const std::vector<double>& mean : means) {
                    double integral = 0.0;
                    for (const double v : mean) integral += v / 70.0;
                    integrals.push_back(integral);
                }
                for (std::size_t c = 0; c < 70; ++c) {
                    std::vector<double> values;
                    // One cell's value from each batch: the spread is taken across batches, not
                    // across the cells of a map.
                    for (const std::vector<double>& mean : means) values.push_back(mean[c]);
                    const double expected = two_pass_standard_error(values);
                    // The tolerance is relative for large errors and about 1e-9 in absolute terms
                    // for errors near zero.
                    EXPECT_NEAR(result.errors->plain[kind].cells[c], expected,
                                1e-9 * (1.0 + expected))
                        << "cell " << c;
                }
                // The integrals of pp and mm are fixed by the numbers of entries: their errors
                // are those of 1/n over the batches, far above rounding.
                const double integral_error = two_pass_standard_error(integrals);
                // The relative part checks pp and mm, whose errors are well above rounding. For pm
                // each file's integral is zero up to rounding, so its error is rounding alone and
                // the 1e-15 is what absorbs it.
                EXPECT_NEAR(result.integral_errors->plain[kind], integral_error,
                            1e-6 * integral_error + 1e-15);
            }
        }
    }
}

// Takes the run with one thread as the reference and asks for equality without a tolerance: sums
// of doubles formed in an order that depends on the threads could differ in their last digits and
// fail here.
TEST(ThreadCount, CampaignOutputsAreTheSameForEveryThreadCount) {
    statistics_request statistics = errors_over(3);
    statistics.profiles = true;
    statistics.ring = default_ring(test_geometry());
    const per_file_request per_file = asking(true, true, true);
    const run_result one = run_campaign(1, statistics, per_file);
    for (const int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        const run_result many = run_campaign(threads, statistics, per_file);
        // Compared as text because the rows hold nan, which is unequal to itself as a double but
        // the same word in a file. The radius and cell count of 1 go into the header alone and are
        // alike on both sides.
        EXPECT_EQ(series_text(many.series, 1, 1), series_text(one.series, 1, 1));
        for (const pair_kind kind : pair_kinds) {
            EXPECT_EQ(many.errors->plain[kind], one.errors->plain[kind]);
            EXPECT_EQ(many.errors->symmetrised[kind], one.errors->symmetrised[kind]);
            EXPECT_EQ(counts_text(*many.counts, kind, 10, 7),
                      counts_text(*one.counts, kind, 10, 7));
        }
        for (const pair_kind kind : {pair_kind::pp, pair_kind::mm}) {
            EXPECT_EQ(many.like_maps->plain[kind], one.like_maps->plain[kind]);
            EXPECT_EQ(many.like_maps->symmetrised[kind], one.like_maps->symmetrised[kind]);
        }
        for (std::size_t p = 0; p < one.profiles.size(); ++p) {
            const std::vector<double>& a = many.profiles[p].table.standard_errors;
            const std::vector<double>& b = one.profiles[p].table.standard_errors;
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t k = 0; k < a.size(); ++k) {
                // A standard error that does not exist is nan in both runs; plain equality would
                // reject that.
                EXPECT_TRUE(a[k] == b[k] || (std::isnan(a[k]) && std::isnan(b[k])));
            }
        }
    }
}

// Seeded snapshots of uniform positions in memory, each `repeats` times in a row.
// Alike in type by their meaning: the counts of snapshots that the warnings name.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::string warnings_of_snapshots(std::size_t distinct, std::size_t repeats,
                                  std::size_t block_files, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> position(0.0, box);
    std::vector<std::vector<double>> rows(distinct);
    for (std::vector<double>& values : rows) {
        // Each snapshot has 30 plus and 30 minus entries in turn, stored flat as x, y and sign,
        // hence the 3 columns given with each table.
        for (int i = 0; i < 60; ++i) {
            values.insert(values.end(),
                          {position(generator), position(generator), i % 2 == 0 ? 1.0 : -1.0});
        }
    }
    std::vector<snapshot_table> tables;
    for (const std::vector<double>& values : rows) {
        // The repeats follow one another directly, which is what correlates neighbouring files; 60
        // snapshots repeated 5 times give runs of five equal ones.
        for (std::size_t r = 0; r < repeats; ++r) tables.push_back({values, 3});
    }
    quiet_console console;
    configuration_source snapshots =
        configuration_source::of_snapshots(tables, read_options{std::nullopt, false, {box, box}});
    const statistics_request errors = errors_over(block_files);
    correlate(snapshots, {make_mesh_geometry(box, box, 8, 8), 2, errors, "prog", std::nullopt, {}},
              console);
    return console.err;
}

TEST(Campaign, CorrelationCheckWarnsOnRepeatedSnapshotsOnly) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        // Here 300 different snapshots and below 60 repeated five times: both runs have 300 files,
        // so the repetition is what sets them apart. The last check uses blocks of 5, each of
        // which holds one snapshot and its copies.
        EXPECT_EQ(warnings_of_snapshots(300, 1, 0, seed), "");
        const std::string repeated = warnings_of_snapshots(60, 5, 0, seed);
        // Looks for the fixed start of the message, as the figures after it depend on the seed.
        EXPECT_NE(repeated.find("prog warning: the near-field plus-minus excess of consecutive "
                                "files is correlated"),
                  std::string::npos)
            << repeated;
        EXPECT_NE(repeated.find("--blocks "), std::string::npos);
        // Blocks of the repeats are independent again.
        EXPECT_EQ(warnings_of_snapshots(60, 5, 5, seed), "");
    }
}

// Snapshots of dipoles whose minus entry sits a fixed offset from its plus one, at +dx (driven:
// every dipole leans the same way) or at +dx and -dx alike, among free entries.
std::string warnings_of_dipoles(bool leaning, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> position(0.0, box);
    std::vector<std::vector<double>> rows(20);
    for (std::vector<double>& values : rows) {
        for (int i = 0; i < 60; ++i) {
            const double x = position(generator);
            const double y = position(generator);
            const double dx = leaning || i % 2 == 0 ? 0.3 : -0.3;
            // Adding the box keeps the argument of fmod positive, and fmod brings it back below
            // the box: x = 0.1 with dx = -0.3 gives 1.8, x = 1.9 with dx = 0.3 gives 0.2.
            values.insert(values.end(), {x, y, 1.0, std::fmod(x + dx + box, box), y, -1.0});
            // One free plus and one free minus entry for each dipole, so a snapshot holds 120
            // entries of either sign.
            values.insert(values.end(), {position(generator), position(generator), 1.0,
                                         position(generator), position(generator), -1.0});
        }
    }
    std::vector<snapshot_table> tables;
    for (const std::vector<double>& values : rows) tables.push_back({values, 3});
    quiet_console console;
    configuration_source snapshots =
        configuration_source::of_snapshots(tables, read_options{std::nullopt, false, {box, box}});
    correlate(snapshots,
              {make_mesh_geometry(box, box, 16, 16), 3, errors_over(0), "prog", std::nullopt, {}},
              console);
    return console.err;
}

TEST(Campaign, MirrorTestNamesTheMapThatLeansOneWay) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        const std::string leaning = warnings_of_dipoles(true, seed);
        // On 16 cells of 0.125 an offset of 0.3 is 2.4 cells and falls into cell 8 + 2 = 10, whose
        // mirror is 16 - 10 = 6. The 60 dipoles raise the estimate there by 60 * 256 / (120 * 120)
        // = 1.07, so cell 6 minus cell 10 comes out near -1.07; the text is matched up to the
        // decimal point to leave room for the noise of the free pairs.
        EXPECT_NE(leaning.find("prog warning: pm00 differs from its mirror image with the x "
                               "separation reversed: cells (6, 8) and (10, 8) differ by -1."),
                  std::string::npos)
            << leaning;
        // The plus entries are placed evenly at random, so the pp map has no direction of its own,
        // and the dipoles have no offset along y to make that separation lean.
        EXPECT_EQ(leaning.find("pp00"), std::string::npos) << leaning;
        EXPECT_EQ(leaning.find("y separation"), std::string::npos) << leaning;
        EXPECT_EQ(warnings_of_dipoles(false, seed), "");
    }
}

// The near disc holds the cells whose centres lie on its circle: on a unit box of 10 x 10 cells
// the centres three cells from zero along an axis come out of their rounding at
// 0.30000000000000004, and a disc of radius 0.3 holds them, the 29 cells (a, b) with
// a^2 + b^2 <= 9, not 25.
TEST(Campaign, NearDiscHoldsTheCellsOnItsCircle) {
    const mesh_geometry geometry = make_mesh_geometry(1.0, 1.0, 10, 10);
    // Guards the premise of the test: if this centre came out at 0.3 or less, a plain comparison
    // with the radius would pass as well and the test would show nothing.
    ASSERT_GT(cell_centre(8, geometry.x), 0.3);
    const std::vector<std::uint32_t> cells = near_disc_cells(geometry, 0.3);
    EXPECT_EQ(cells.size(), 29u);
    // The four cells three steps from cell 5 along either axis, in both directions; these are the
    // ones that make 29 out of 25.
    for (const auto& [ix, iy] :
         {std::pair{8, 5}, std::pair{2, 5}, std::pair{5, 8}, std::pair{5, 2}}) {
        EXPECT_NE(std::find(cells.begin(), cells.end(), cell_index(ix, iy, 10)), cells.end())
            << "cell (" << ix << ", " << iy << ")";
    }
}

TEST(Campaign, SeriesQuotesNamesForWhitespaceReaders) {
    series_row row;
    // A blank, two quotes and a tab in one name: the blank must stay, the quotes be doubled and
    // the tab become a question mark.
    row.name = "run 1/\"odd\"\tname";
    row.valid = false;
    row.digest = empty_digest();
    const std::string text = series_text({row}, 0.5, 3);
    // The search starts before the final newline and so finds the one that ends the header, which
    // leaves the row alone. The six nan are an integral and a near mean for each of three kinds.
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1),
              "\"run 1/\"\"odd\"\"?name\"\t0\t0\t0\tnan\tnan\tnan\tnan\tnan\tnan\n");
}

// Each count and like-sign file holds what its name says: the counts of its kind, the map of its
// kind, plain or symmetrised, each kind's values distinct from the others'; and the lines of the
// like-sign integrals name theirs.
TEST(Campaign, EveryFileHoldsTheKindOfItsName) {
    const mesh_geometry& geometry = test_geometry();
    const std::size_t cells =
        static_cast<std::size_t>(geometry.x.N) * static_cast<std::size_t>(geometry.y.N);
    pair_count_totals totals;
    totals.valid_files = 2;
    // The numbers run on from kind to kind: pp holds 1 to 70, pm 71 to 140, mm 141 to 210. No
    // count occurs twice, so a swapped kind or cell changes the text.
    std::uint64_t next = 1;
    for (const pair_kind kind : pair_kinds) {
        totals.counts[kind].resize(cells);
        for (std::uint64_t& count : totals.counts[kind]) count = next++;
        totals.pairs[kind] = next;
        totals.normalisers[kind] = 2 * next;
    }
    run_maps like = make_run_maps(geometry.x.N, geometry.y.N);
    double value = 0.5;
    for (per_kind<cell_map>* family : {&like.plain, &like.symmetrised}) {
        for (const pair_kind kind : {pair_kind::pp, pair_kind::mm}) {
            // Steps of 0.25 are exact in binary, and the value runs on through the four maps from
            // 0.75 to 70.5, so no two cells are alike. The pm maps keep their zeros, as no file is
            // made from them.
            for (double& cell : (*family)[kind].cells) cell = (value += 0.25);
        }
    }
    const auto text_of = [](const cell_map& map) {
        constexpr output_mode mode = output_mode::indexed_blocks_with_closing_zeros;
        const flat_matrix_view view{map.cells.data(), map.N_x, map.N_y};
        return format_flat_matrix_columns(view, mode, 0, written_matrix_column_count(view, mode));
    };
    const std::pair<const char*, std::string> expected[] = {
        {"pp_counts00", counts_text(totals, pair_kind::pp, geometry.x.N, geometry.y.N)},
        {"mm_counts00", counts_text(totals, pair_kind::mm, geometry.x.N, geometry.y.N)},
        {"pm_counts00", counts_text(totals, pair_kind::pm, geometry.x.N, geometry.y.N)},
        {"pp_like00", text_of(like.plain[pair_kind::pp])},
        {"mm_like00", text_of(like.plain[pair_kind::mm])},
        {"pp_like_simmet00", text_of(like.symmetrised[pair_kind::pp])},
        {"mm_like_simmet00", text_of(like.symmetrised[pair_kind::mm])},
    };
    // The expected texts come from counts_text itself, so this checks separately that it labels
    // the kind it was given.
    EXPECT_EQ(expected[0].second.substr(0, 16), "# pp pair counts");
    EXPECT_EQ(expected[1].second.substr(0, 16), "# mm pair counts");

    // The file names are relative, so the run's files land in the working directory set here.
    // Objects are destroyed in reverse order, which ends inside before directory.
    const testing_support::temporary_directory directory;
    const testing_support::working_directory inside(directory.path());
    // Without a series the first name is pp_counts00 at index 0; the false passed to
    // stage_campaign_files below has to agree with that.
    const std::vector<std::string> names = campaign_file_names(std::nullopt, true, true);
    ASSERT_EQ(names.size(), std::size(expected));
    {
        // The inner block ends the life of outputs before the published files are read back.
        staged_files outputs(names);
        stage_campaign_files({}, totals, like, geometry, 0.5, false, outputs, 0);
        outputs.publish();
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
        EXPECT_EQ(names[k], expected[k].first);
        // Compared inside EXPECT_TRUE so that a failure prints the file's name and not two whole
        // maps.
        EXPECT_TRUE(testing_support::read_file_bytes(expected[k].first) == expected[k].second)
            << expected[k].first << " holds another file's content";
    }

    run_integrals integrals;
    // Four different whole numbers, so that a line with the wrong kind or family shows at once.
    integrals.plain[pair_kind::pp] = 1;
    integrals.plain[pair_kind::mm] = 2;
    integrals.symmetrised[pair_kind::pp] = 3;
    integrals.symmetrised[pair_kind::mm] = 4;
    EXPECT_EQ(like_integrals_text(integrals),
              "Integrals of the maps normalised by n (n - 1) like-sign pairs:\n"
              "\tpp_like00:\t1\n"
              "\tmm_like00:\t2\n"
              "\tpp_like_simmet00:\t3\n"
              "\tmm_like_simmet00:\t4\n");
}

}  // namespace
}  // namespace dislocorr
