// A windowed run against the whole-mesh run of the same snapshots: every kept cell of every
// map, error map and symmetrised map has the whole-mesh run's bits, and so do the profile bins
// the window holds whole, on every thread count.
#include "pipeline/window_run.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "correlation/averaging.hpp"
#include "mesh/mesh_window.hpp"
#include "recording_console.hpp"
#include "run/correlate.hpp"

namespace dislocorr {
namespace {

using testing_support::recording_console;

bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Rows "x y b" of one snapshot, made by a case's rule from a seeded generator.
using snapshot_rule = std::function<std::vector<double>(std::mt19937_64&, int snapshot)>;

// n records at uniform positions in [low, high) x [low_y, high_y), b from sign(i).
// Alike in type by their meaning: the number of records and the ranges they fall in.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
snapshot_rule uniform_records(int n, double low_x, double high_x, double low_y, double high_y,
                              const std::function<double(int)>& b_of) {
    return [=](std::mt19937_64& engine, int /*snapshot*/) {
        std::uniform_real_distribution<double> x(low_x, high_x);
        std::uniform_real_distribution<double> y(low_y, high_y);
        std::vector<double> rows;
        for (int i = 0; i < n; ++i) rows.insert(rows.end(), {x(engine), y(engine), b_of(i)});
        return rows;
    };
}

double alternating(int i) {
    return i % 2 == 0 ? 1.0 : -1.0;
}

// Positions on a lattice of half mesh cells, so that many separations lie exactly on cell
// boundaries and on cell centres, the window's edge among them, and the box edge L/2 too.
// Alike in type by their meaning: the number of records and the lattice along each axis.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
snapshot_rule lattice_records(int n, double L_x, int N_x, double L_y, int N_y) {
    return [=](std::mt19937_64& engine, int /*snapshot*/) {
        std::uniform_int_distribution<int> kx(0, 2 * N_x - 1);
        std::uniform_int_distribution<int> ky(0, 2 * N_y - 1);
        std::vector<double> rows;
        for (int i = 0; i < n; ++i) {
            const double x = kx(engine) * (L_x / (2 * N_x));
            const double y = ky(engine) * (L_y / (2 * N_y));
            if (x == 0.0 && y == 0.0) continue;  // the origin record is dropped anyway
            rows.insert(rows.end(), {x, y, alternating(i)});
        }
        // A pair exactly half a box apart along both axes.
        rows.insert(rows.end(), {0.25 * L_x, 0.25 * L_y, 1.0, 0.75 * L_x, 0.75 * L_y, 1.0});
        return rows;
    };
}

struct window_case {
    const char* name;
    double L_x, L_y;
    int N_x, N_y;
    double W_x, W_y;
    snapshot_rule snapshot;
    int snapshots = 3;
};

std::vector<window_case> window_cases() {
    return {
        {"even mesh, window between cell edges", 1.0, 1.0, 64, 64, 0.15, 0.15,
         uniform_records(300, 0.0, 1.0, 0.0, 1.0, alternating)},
        {"odd meshes, mirror cells", 1.0, 0.7, 63, 45, 0.2, 0.1,
         uniform_records(300, 0.0, 1.0, 0.0, 0.7, alternating)},
        // 2.5 and 2 cells: the window on a cell edge, and on a cell centre (which it keeps).
        {"window on cell edges and centres", 1.0, 1.0, 40, 40, 0.0625, 0.05,
         lattice_records(400, 1.0, 40, 1.0, 40)},
        {"pairs on cell boundaries, odd mesh", 2.0, 1.0, 21, 17, 0.3, 0.25,
         lattice_records(400, 2.0, 21, 1.0, 17)},
        // Unwrapped positions, some more than 1.5 boxes apart: their separations clamp into the
        // edge cells, which the window drops, as the whole mesh counts them there.
        {"positions outside the box", 1.0, 1.0, 50, 50, 0.2, 0.2,
         uniform_records(300, -1.2, 2.3, -0.5, 0.5, alternating)},
        {"copies", 1.0, 1.0, 30, 30, 0.2, 0.2,
         uniform_records(150, 0.0, 1.0, 0.0, 1.0, [](int i) { return i % 3 == 0 ? 3.0 : -2.5; })},
        {"one sign only", 1.0, 1.0, 32, 32, 0.1, 0.2,
         uniform_records(300, 0.0, 1.0, 0.0, 1.0, [](int) { return 1.0; })},
        {"one axis whole", 1.0, 1.0, 24, 36, 0.5, 0.1,
         uniform_records(200, 0.0, 1.0, 0.0, 1.0, alternating)},
        {"a single snapshot", 1.0, 1.0, 16, 16, 0.2, 0.2,
         uniform_records(60, 0.0, 1.0, 0.0, 1.0, alternating), 1},
        // Enough pairs that a file's units are shared out among the threads.
        {"a large snapshot on threads", 10.0, 10.0, 200, 200, 1.0, 0.8,
         uniform_records(6000, 0.0, 10.0, 0.0, 10.0, alternating), 2},
    };
}

struct case_runs {
    run_result whole;
    std::vector<run_result> windowed;  // on each of the thread counts
    mesh_window window;
};

case_runs run_case(const window_case& c, const std::vector<int>& thread_counts = {1, 4}) {
    std::mt19937_64 engine(20261231);
    std::vector<std::vector<double>> rows;
    for (int k = 0; k < c.snapshots; ++k) rows.push_back(c.snapshot(engine, k));
    std::vector<snapshot_table> tables;
    for (const std::vector<double>& values : rows) tables.push_back({values, 3});
    const mesh_geometry geometry = make_mesh_geometry(c.L_x, c.L_y, c.N_x, c.N_y);
    const read_options reading{std::nullopt, false, {c.L_x, c.L_y}};
    const std::optional<mesh_window> window = make_mesh_window(geometry, c.W_x, c.W_y);
    EXPECT_TRUE(window);
    case_runs runs{{}, {}, *window};
    recording_console console;
    {
        configuration_source source = configuration_source::of_snapshots(tables, reading);
        const statistics_request statistics{true, true, default_window_ring(*window)};
        runs.whole = correlate(source, {geometry, 1, statistics, "prog", {}}, console);
    }
    for (const int threads : thread_counts) {
        configuration_source source = configuration_source::of_snapshots(tables, reading);
        const statistics_request statistics{true, true, default_window_ring(*window)};
        runs.windowed.push_back(
            correlate(source, {geometry, threads, statistics, "prog", *window}, console));
    }
    return runs;
}

// Every kept cell of a windowed map against the whole map's cell.
// Alike in type by their meaning: the kept block and the whole map it is cut from.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void expect_kept_cells(const cell_map& kept, const cell_map& whole, const mesh_window& window,
                       const char* what) {
    ASSERT_EQ(kept.N_x, window.x.count) << what;
    ASSERT_EQ(kept.N_y, window.y.count) << what;
    int differing = 0;
    for (int r = 0; r < kept.N_x; ++r) {
        for (int c = 0; c < kept.N_y; ++c) {
            const double expected = whole(window.x.first + r, window.y.first + c);
            if (!same_bits(kept(r, c), expected) && ++differing <= 3) {
                ADD_FAILURE() << what << ": kept cell (" << r << ", " << c << ") holds "
                              << kept(r, c) << ", the whole mesh " << expected;
            }
        }
    }
    EXPECT_EQ(differing, 0) << what;
}

TEST(Window, KeptCellsHoldTheWholeMeshRunsBits) {
    for (const window_case& c : window_cases()) {
        SCOPED_TRACE(c.name);
        const case_runs runs = run_case(c);
        ASSERT_FALSE(
            covers_whole_mesh(runs.window, make_mesh_geometry(c.L_x, c.L_y, c.N_x, c.N_y)));
        for (std::size_t t = 0; t < runs.windowed.size(); ++t) {
            SCOPED_TRACE(t == 0 ? "one thread" : "four threads");
            const run_result& windowed = runs.windowed[t];
            EXPECT_EQ(windowed.valid_file_count, runs.whole.valid_file_count);
            for (const pair_kind kind : pair_kinds) {
                expect_kept_cells(windowed.maps.plain[kind], runs.whole.maps.plain[kind],
                                  runs.window, "map");
                expect_kept_cells(windowed.maps.symmetrised[kind],
                                  runs.whole.maps.symmetrised[kind], runs.window,
                                  "symmetrised map");
                ASSERT_EQ(windowed.errors.has_value(), runs.whole.errors.has_value());
                if (!windowed.errors) continue;
                expect_kept_cells(windowed.errors->plain[kind], runs.whole.errors->plain[kind],
                                  runs.window, "error map");
                expect_kept_cells(windowed.errors->symmetrised[kind],
                                  runs.whole.errors->symmetrised[kind], runs.window,
                                  "symmetrised error map");
            }
        }
    }
}

// The integrals of a windowed run are the means of the kept cells, taken in the summary's order.
TEST(Window, IntegralsAreTheMeansOfTheKeptCells) {
    const window_case c = window_cases()[1];
    const case_runs runs = run_case(c);
    for (const pair_kind kind : pair_kinds) {
        cell_map kept(runs.window.x.count, runs.window.y.count);
        for (int r = 0; r < kept.N_x; ++r) {
            for (int col = 0; col < kept.N_y; ++col) {
                kept(r, col) =
                    runs.whole.maps.plain[kind](runs.window.x.first + r, runs.window.y.first + col);
            }
        }
        EXPECT_TRUE(same_bits(runs.windowed[0].integrals.plain[kind], integral_of(kept)));
    }
}

// A profile bin the window holds whole (every cut bin, every sector of a ring inside it) has
// the whole-mesh run's mean and standard error; the radial annuli inside the inscribed radius
// have its cells and its values up to rounding, and the radial profile ends at that radius.
TEST(Window, ProfileBinsInsideTheWindowHoldTheWholeMeshRunsBits) {
    const window_case c = window_cases()[0];
    const case_runs runs = run_case(c);
    const std::vector<profile_file>& whole = runs.whole.profiles;
    for (const run_result& windowed : runs.windowed) {
        ASSERT_EQ(windowed.profiles.size(), whole.size());
        for (std::size_t p = 0; p < whole.size(); ++p) {
            SCOPED_TRACE(whole[p].name);
            const profile_table& in = windowed.profiles[p].table;
            const profile_table& out = whole[p].table;
            std::size_t offset = 0;
            std::size_t compared = in.means.size();
            if (whole[p].kind == profile_kind::radial) {
                const double width = 1.0 / 64;
                EXPECT_NEAR(in.centres.back() + 0.5 * width, 0.15, width);
                compared = static_cast<std::size_t>(std::floor(0.15 / width));
            } else if (whole[p].kind == profile_kind::cut_x) {
                offset = static_cast<std::size_t>(runs.window.x.first);
            } else if (whole[p].kind == profile_kind::cut_y) {
                offset = static_cast<std::size_t>(runs.window.y.first);
            }
            ASSERT_LE(compared + offset, out.means.size());
            for (std::size_t b = 0; b < compared; ++b) {
                EXPECT_EQ(in.cell_counts[b], out.cell_counts[b + offset]) << "bin " << b;
                if (whole[p].kind == profile_kind::radial) {
                    // A bin's cells go into four partial sums by their place among all the
                    // profile's cells, and the whole mesh's outer annuli take places between
                    // them: the same cells, summed in another grouping.
                    EXPECT_NEAR(in.means[b], out.means[b + offset], 1e-12) << "bin " << b;
                    EXPECT_NEAR(in.standard_errors[b], out.standard_errors[b + offset], 1e-12)
                        << "bin " << b;
                    continue;
                }
                EXPECT_TRUE(same_bits(in.means[b], out.means[b + offset])) << "bin " << b;
                EXPECT_TRUE(same_bits(in.standard_errors[b], out.standard_errors[b + offset]))
                    << "bin " << b;
            }
        }
    }
}

// A map that differs from its mirror image is named by the cells of the mesh, as without the
// window: plus-minus dipoles all pointing along +x.
TEST(Window, MirrorWarningNamesTheMeshCells) {
    std::vector<std::vector<double>> rows;
    std::mt19937_64 engine(8);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < 6; ++k) {
        std::vector<double>& snapshot = rows.emplace_back();
        for (int i = 0; i < 150; ++i) {
            const double x = unit(engine);
            const double y = unit(engine);
            snapshot.insert(snapshot.end(), {x, y, 1.0, std::fmod(x + 0.05, 1.0), y, -1.0});
        }
    }
    std::vector<snapshot_table> tables;
    for (const std::vector<double>& values : rows) tables.push_back({values, 3});
    const mesh_geometry geometry = make_mesh_geometry(1, 1, 40, 40);
    const read_options reading{std::nullopt, false, {1.0, 1.0}};
    const statistics_request statistics{true, false, default_ring(geometry)};
    const auto cells_named = [&](const std::optional<mesh_window>& window) {
        recording_console console;
        configuration_source source = configuration_source::of_snapshots(tables, reading);
        correlate(source, {geometry, 2, statistics, "prog", window}, console);
        const std::size_t from = console.err.find("cells (");
        return from == std::string::npos
                   ? std::string()
                   : console.err.substr(from, console.err.find(" differ by") - from);
    };
    const std::string whole = cells_named(std::nullopt);
    EXPECT_EQ(whole, "cells (18, 20) and (22, 20)");
    EXPECT_EQ(cells_named(make_mesh_window(geometry, 0.2, 0.2)), whole);
}

// One large snapshot's units counted on several threads of one file: the same bits on each.
TEST(ThreadCount, WindowedRunOfOneLargeFileOnEveryThreadCount) {
    const window_case c = window_cases().back();
    const case_runs runs = run_case(c, {1, 2, 7});
    for (std::size_t t = 1; t < runs.windowed.size(); ++t) {
        for (const pair_kind kind : pair_kinds) {
            EXPECT_EQ(runs.windowed[t].maps.plain[kind], runs.windowed[0].maps.plain[kind]);
            EXPECT_EQ(runs.windowed[t].maps.symmetrised[kind],
                      runs.windowed[0].maps.symmetrised[kind]);
            EXPECT_EQ(runs.windowed[t].errors->plain[kind], runs.windowed[0].errors->plain[kind]);
        }
    }
}

}  // namespace
}  // namespace dislocorr
