#include "statistics/run_statistics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "correlation/averaging.hpp"
#include "correlation/profiles.hpp"
#include "correlation/symmetrise.hpp"

namespace dislocorr {
namespace {

// The plain two-pass computation: the mean, then the squared deviations from it, then
// s / sqrt(V); nan below two values.
double two_pass_error(const std::vector<double>& values) {
    const double n = static_cast<double>(values.size());
    if (values.size() < 2) return std::nan("");
    double sum = 0.0;
    for (const double v : values) sum += v;
    const double mean = sum / n;
    double squares = 0.0;
    for (const double v : values) squares += (v - mean) * (v - mean);
    return std::sqrt(squares / (n - 1.0)) / std::sqrt(n);
}

// Within the relative tolerance. Near 1e8 a symmetrised value or a bin mean is rounded at 1e-8,
// so the errors of spreads of 1e-2 agree to 1e-4 there, while a plain cell's deviations from its
// first file's value are exact; a sum of squares would have lost them entirely.
void expect_close(double expected, double actual, const std::string& what, double relative) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
        return;
    }
    EXPECT_NEAR(expected, actual, relative * std::abs(expected)) << what;
}

// The bin means of one map by the definition: the cells of each bin from the layout, averaged.
std::vector<double> bin_means(const profile_layout& layout, const cell_map& map) {
    std::vector<double> sums(layout.bin_count(), 0.0);
    for (const profile_layout::member& m : layout.members) sums[m.bin] += map.cells[m.cell];
    for (std::size_t b = 0; b < sums.size(); ++b) sums[b] /= layout.cell_counts[b];
    return sums;
}

struct statistics_case {
    const char* name;
    int N_x;
    int N_y;
    int files;
    double offset;             // every estimate is offset + spread * (a seeded value in [-1, 1))
    double spread;             // spread 0: all files equal
    bool missing_pm;           // odd files have no pm pairs
    double first_apart = 0.0;  // added to the first file: its values, the shifts, far from the mean
};

TEST(RunStatistics, AgreesWithTwoPassStatisticsOverThePerFileEstimates) {
    const statistics_case cases[] = {
        {"two files", 6, 4, 2, 0.0, 1.0, false},
        {"all files equal", 8, 8, 5, 0.75, 0.0, false},
        {"a kind missing from some files", 8, 6, 5, 0.0, 0.5, true},
        // Dyadic deviations are exact beside 1e8, so the reference is exact; a sum of squares
        // would lose them entirely.
        {"large mean, small spread", 6, 6, 4, 1e8, 1.0 / 64, false},
        {"odd mesh", 7, 5, 3, -0.2, 0.3, false},
        {"non-square mesh", 9, 4, 4, 0.1, 2.0, true},
        // The deviations from the shift are then large against the spread of the other files.
        {"first file far from the rest", 6, 5, 6, 1e8, 1.0 / 64, false, 1.0},
    };
    const std::uint64_t seed = 4711;
    for (const statistics_case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
        std::mt19937_64 engine(seed);
        std::uniform_int_distribution<int> step(-64, 63);
        const mesh_geometry geometry = make_mesh_geometry(2.0, 1.5, c.N_x, c.N_y);
        const statistics_request request{true, true, {0.1, 0.7, 6}};
        const double relative = c.offset > 1e3 ? 1e-4 : 1e-9;
        run_statistics statistics = make_run_statistics(geometry, request);

        std::vector<run_maps> per_file;  // each file's plain and symmetrised values
        for (int f = 0; f < c.files; ++f) {
            configuration_estimates estimates;
            run_maps values = make_run_maps(c.N_x, c.N_y);
            for (const pair_kind kind : pair_kinds) {
                if (c.missing_pm && kind == pair_kind::pm && f % 2 == 1) continue;
                cell_map map(c.N_x, c.N_y);
                for (double& cell : map.cells) {
                    cell = (c.offset + (f == 0 ? c.first_apart : 0.0)) +
                           c.spread * (step(engine) / 64.0);
                }
                values.plain[kind] = map;
                estimates[kind] = std::move(map);
            }
            symmetrise_maps(values);
            per_file.push_back(values);
            for (map_statistics& map : statistics.maps) {
                add_file_to_map(statistics.setup, map, estimates);
            }
        }
        finish_files(statistics);

        const run_maps errors = error_maps(statistics);
        const run_integrals integral = integral_errors(statistics);
        for (std::size_t m = 0; m < run_map_choices.size(); ++m) {
            const map_choice choice = run_map_choices[m];
            const auto values_of = [&](const run_maps& maps) -> const cell_map& {
                return choice.symmetrised ? maps.symmetrised[choice.kind] : maps.plain[choice.kind];
            };
            const std::string map_name =
                std::string(kind_name(choice.kind)) + (choice.symmetrised ? "_simmet" : "");
            for (std::size_t cell = 0; cell < errors.plain[pair_kind::pp].cells.size(); ++cell) {
                std::vector<double> column;
                for (const run_maps& file : per_file) column.push_back(values_of(file).cells[cell]);
                const double error = values_of(errors).cells[cell];
                if (c.spread == 0.0) {
                    EXPECT_EQ(0.0, error) << map_name << " cell " << cell;
                } else {
                    expect_close(two_pass_error(column), error,
                                 map_name + " cell " + std::to_string(cell),
                                 choice.symmetrised ? relative : 1e-12);
                }
            }
            std::vector<double> integrals;
            for (const run_maps& file : per_file) {
                double sum = 0.0;
                for (const double v : values_of(file).cells) sum += v;
                integrals.push_back(sum / (c.N_x * c.N_y));
            }
            const double integral_error = choice.symmetrised ? integral.symmetrised[choice.kind]
                                                             : integral.plain[choice.kind];
            if (c.spread == 0.0) {
                EXPECT_EQ(0.0, integral_error) << map_name;
            } else {
                // The integrals of the large-mean case are sums of 1e8s: their spread is itself
                // rounded at the 1e-8 level.
                EXPECT_NEAR(two_pass_error(integrals), integral_error,
                            c.offset > 1e3 ? 1e-6 : 1e-12)
                    << map_name << " integral";
            }
            for (const profile_kind kind : profile_kinds) {
                const profile_layout& layout =
                    statistics.setup.layouts[static_cast<std::size_t>(kind)];
                const profile_table table =
                    profile_table_of(statistics, m, kind, values_of(per_file[0]));
                const std::vector<double> first_means = bin_means(layout, values_of(per_file[0]));
                for (std::size_t b = 0; b < layout.bin_count(); ++b) {
                    const std::string what = map_name + " " + std::string(profile_name(kind)) +
                                             " bin " + std::to_string(b);
                    std::vector<double> column;
                    for (const run_maps& file : per_file) {
                        column.push_back(bin_means(layout, values_of(file))[b]);
                    }
                    expect_close(first_means[b], table.means[b], what + " mean", relative);
                    if (c.spread == 0.0 && layout.cell_counts[b] > 0) {
                        EXPECT_EQ(0.0, table.standard_errors[b]) << what;
                    } else {
                        expect_close(two_pass_error(column), table.standard_errors[b], what,
                                     relative);
                    }
                }
            }
        }
    }
}

TEST(RunStatistics, FewerThanTwoFilesHaveNoStandardError) {
    const mesh_geometry geometry = make_mesh_geometry(1.0, 1.0, 4, 4);
    run_statistics statistics = make_run_statistics(geometry, {true, true, default_ring(geometry)});
    configuration_estimates estimates;
    estimates[pair_kind::pp] = cell_map(4, 4);
    for (map_statistics& map : statistics.maps) add_file_to_map(statistics.setup, map, estimates);
    finish_files(statistics);
    EXPECT_TRUE(std::isnan(error_maps(statistics).plain[pair_kind::pp](1, 2)));
    EXPECT_TRUE(std::isnan(integral_errors(statistics).symmetrised[pair_kind::mm]));
}

// The layouts of a 4 x 4 mesh of a unit box, by hand: cell centres -0.5 (the edge), -0.25, 0 and
// 0.25 along each axis, annuli 0.25 wide out to 0.5.
TEST(Profiles, BinsOfASmallMeshIncludingCentresOnBoundaries) {
    const mesh_geometry geometry = make_mesh_geometry(1.0, 1.0, 4, 4);
    const profile_layout radial = make_profile_layout(geometry, profile_kind::radial, {});
    EXPECT_EQ((std::vector<double>{0.125, 0.375}), radial.centres);
    // Zero alone within 0.25; the four centres at exactly 0.25 begin the second annulus, the
    // four diagonal ones at 0.354 lie in it, and the edge cells at 0.5 and beyond are outside.
    EXPECT_EQ((std::vector<int>{1, 8}), radial.cell_counts);

    // Four sectors centred on the axes: a centre on a boundary (the diagonals at 45, 135, 225,
    // 315 degrees) belongs to the sector whose centre lies nearer the x axis, the one at 0 or
    // 180 degrees; zero separation has no direction. The ring 0.2 <= r < 0.3 holds the four
    // centres on the axes only.
    const profile_layout quarters =
        make_profile_layout(geometry, profile_kind::angular, {0.0, 0.5, 4});
    EXPECT_EQ((std::vector<double>{0, 90, 180, 270}), quarters.centres);
    EXPECT_EQ((std::vector<int>{3, 1, 3, 1}), quarters.cell_counts);
    const profile_layout axes = make_profile_layout(geometry, profile_kind::angular, {0.2, 0.3, 4});
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), axes.cell_counts);
    EXPECT_EQ(cell_index(3, 2, 4), axes.members[3].cell);  // (0.25, 0): 0 degrees
    EXPECT_EQ(0u, axes.members[3].bin);

    // Cuts: one cell at zero for an even mesh, the two that meet at zero for an odd one.
    const profile_layout cut = make_profile_layout(geometry, profile_kind::cut_x, {});
    EXPECT_EQ((std::vector<double>{-0.5, -0.25, 0, 0.25}), cut.centres);
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), cut.cell_counts);
    EXPECT_EQ(cell_index(1, 2, 4), cut.members[1].cell);
    const mesh_geometry odd = make_mesh_geometry(1.0, 1.0, 4, 5);
    const profile_layout odd_cut = make_profile_layout(odd, profile_kind::cut_x, {});
    EXPECT_EQ((std::vector<int>{2, 2, 2, 2}), odd_cut.cell_counts);
    EXPECT_EQ(cell_index(0, 2, 5), odd_cut.members[0].cell);
    EXPECT_EQ(cell_index(0, 3, 5), odd_cut.members[1].cell);
    const profile_layout odd_y = make_profile_layout(odd, profile_kind::cut_y, {});
    const double odd_centres[] = {-0.5, -0.3, -0.1, 0.1, 0.3};
    for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR(odd_centres[k], odd_y.centres[k], 1e-15);

    // A bin without cells has no mean.
    std::vector<double> sums;
    std::vector<double> means;
    profile_of(make_profile_layout(geometry, profile_kind::angular, {0.3, 0.32, 4}),
               cell_map(4, 4).cells, sums, means);
    for (const double mean : means) EXPECT_TRUE(std::isnan(mean));
}

// On a 0.7 x 0.7 box of 8 x 8 cells the centres three cells from zero along an axis come out of
// their rounding at 2.9999999999999996 cell widths from zero, the cells (-3, +-1) and (+-1, -3)
// at more than 3. A centre on a boundary belongs to the bin that begins there: the four of them
// join the cells beyond 3, as the exact distances say (floored, they would fall a bin short),
// and stay out of a profile that ends at 3 widths (compared, they would lie inside).
TEST(Profiles, CentresRoundedOntoABoundaryBelongToTheBinThatBeginsThere) {
    const mesh_geometry geometry = make_mesh_geometry(0.7, 0.7, 8, 8);
    const double width = geometry.x.cell_size;
    ASSERT_LT(std::hypot(cell_centre(1, geometry.x), cell_centre(4, geometry.x)) / width, 3.0);
    // 0.2625 is 3.0000000000000004 widths. Cell k lies k - 4 cells from zero along its axis;
    // both windows keep cells 1 to 7 along each, and end their radial profiles at 0.3 (3.43
    // widths) and 0.2625.
    const double three_widths = 0.2625;
    ASSERT_GT(three_widths / width, 3.0);
    const mesh_window window = *make_mesh_window(geometry, 0.3, 0.3);
    const mesh_window three_wide = *make_mesh_window(geometry, three_widths, three_widths);
    ASSERT_EQ((window_axis{1, 7}), window.x);
    ASSERT_EQ(window.x, three_wide.x);
    const std::size_t three_below = cell_index(1, 4, 8);
    const std::size_t window_three_below = cell_index(0, 3, 7);
    struct layout_case {
        const char* name;
        profile_layout layout;
        std::vector<int> cell_counts;
        std::size_t cell;                  // a cell three widths from zero
        std::optional<std::uint32_t> bin;  // its bin; nothing: in none
    };
    const layout_case cases[] = {
        // Annuli [0, 1), [1, 2), [2, 3), [3, 4) widths: 1 + 4 on the axes + (+-3, +-1), (+-1, +-3)
        // + (+-3, +-2), (+-2, +-3) in the last.
        {"radial",
         make_profile_layout(geometry, profile_kind::radial, {}),
         {1, 8, 16, 20},
         three_below,
         3},
        {"radial in a window",
         make_window_profile_layout(geometry, window, profile_kind::radial, {}),
         {1, 8, 16, 12},
         window_three_below,
         3},
        {"radial in a window of three widths",
         make_window_profile_layout(geometry, three_wide, profile_kind::radial, {}),
         {1, 8, 16},
         window_three_below,
         std::nullopt},
        // The ring from three widths (its inner edge belongs to it) to 3.5: in each of four sectors
        // the cell on the axis and the two beside it.
        {"angular, a ring from three widths",
         make_profile_layout(geometry, profile_kind::angular, {three_widths, 3.5 * width, 4}),
         {3, 3, 3, 3},
         three_below,
         2},
        // Up to three widths: the sectors along y hold the cells on the axis and the two off it
        // by 2, those along x the diagonals too.
        {"angular, a ring to three widths",
         make_profile_layout(geometry, profile_kind::angular, {0.0, three_widths, 4}),
         {8, 4, 8, 4},
         three_below,
         std::nullopt},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.cell_counts, c.layout.cell_counts);
        const auto member =
            std::find_if(c.layout.members.begin(), c.layout.members.end(),
                         [&c](const profile_layout::member& m) { return m.cell == c.cell; });
        if (!c.bin) {
            EXPECT_EQ(member, c.layout.members.end());
        } else if (member == c.layout.members.end()) {
            ADD_FAILURE() << "cell " << c.cell << " in no bin";
        } else {
            EXPECT_EQ(*c.bin, member->bin);
        }
    }
}

// A map that is its own mirror image has an angular profile that is its own mirror image:
// sector s and the sectors of the mirrored directions (180 - angle, -angle) hold equal means,
// on meshes whose cell centres lie on sector boundaries and on one with unequal cell sizes.
TEST(Profiles, MirrorSymmetricMapsGiveMirrorSymmetricAngularProfiles) {
    struct mesh_case {
        double L_x, L_y;
        int N_x, N_y;
    };
    const std::vector<mesh_case> meshes = {
        {1.0, 1.0, 16, 16}, {1.0, 1.0, 15, 15}, {2.0, 1.0, 24, 12}, {1.0, 1.0, 12, 20}};
    std::mt19937_64 generator(17);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (const mesh_case& mesh : meshes) {
        const mesh_geometry geometry = make_mesh_geometry(mesh.L_x, mesh.L_y, mesh.N_x, mesh.N_y);
        cell_map map(mesh.N_x, mesh.N_y);
        for (double& cell : map.cells) cell = uniform(generator);
        cell_map mirrored(mesh.N_x, mesh.N_y);
        symmetrise_map(map, mirrored);
        for (const int sectors : {4, 8, 12, 16, 24}) {
            SCOPED_TRACE(::testing::Message()
                         << mesh.N_x << " x " << mesh.N_y << ", " << sectors << " sectors");
            const profile_layout layout =
                make_profile_layout(geometry, profile_kind::angular,
                                    {0.0, 0.5 * std::min(mesh.L_x, mesh.L_y), sectors});
            std::vector<double> sums;
            std::vector<double> means;
            profile_of(layout, mirrored.cells, sums, means);
            for (int s = 0; s < sectors; ++s) {
                const int x_mirror = ((sectors / 2 - s) % sectors + sectors) % sectors;
                const int y_mirror = (sectors - s) % sectors;
                EXPECT_NEAR(means[s], means[x_mirror], 1e-12) << "sector " << s;
                EXPECT_NEAR(means[s], means[y_mirror], 1e-12) << "sector " << s;
                EXPECT_EQ(layout.cell_counts[s], layout.cell_counts[x_mirror]) << "sector " << s;
            }
        }
    }
}

// Values that a vector path could get wrong where the scalar one does not: signed zeros, an
// infinity, a nan, and numbers of very different sizes side by side.
// Alike in type by their meaning: the number of values and their seed.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::vector<double> awkward_values(std::size_t count, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const double specials[] = {0.0, -0.0, 1e300, -1e-300, 3.0};
    std::vector<double> values(count);
    for (std::size_t k = 0; k < count; ++k) {
        values[k] = k % 7 == 3 ? specials[k % 5] : uniform(generator) * (k % 2 != 0 ? 1e8 : 1.0);
    }
    return values;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (std::bit_cast<std::uint64_t>(a[k]) != std::bit_cast<std::uint64_t>(b[k])) return false;
    }
    return true;
}

TEST(RunStatistics, VectorPathsGiveTheBitsOfTheScalarDefinitions) {
    // Meshes whose cell counts leave every remainder mod 4, rings thin and whole.
    struct mesh_case {
        int N_x;
        int N_y;
        double L_x;
        double L_y;
    };
    const mesh_case meshes[] = {{1, 3, 1, 1},   {2, 2, 1, 1},     {5, 7, 1.3, 1},
                                {64, 64, 1, 1}, {33, 17, 1, 2.5}, {20, 31, 1.2, 1}};
    for (const mesh_case& mesh : meshes) {
        const mesh_geometry geometry = make_mesh_geometry(mesh.L_x, mesh.L_y, mesh.N_x, mesh.N_y);
        const std::string name = std::to_string(mesh.N_x) + "x" + std::to_string(mesh.N_y);
        const std::size_t cells =
            static_cast<std::size_t>(mesh.N_x) * static_cast<std::size_t>(mesh.N_y);
        const double half = 0.5 * std::min(mesh.L_x, mesh.L_y);
        const profile_ring rings[] = {default_ring(geometry), {0.3 * half, 0.4 * half, 7}};
        for (const profile_ring& ring : rings) {
            run_statistics statistics = make_run_statistics(geometry, {true, true, ring});
            running_statistics cells_by_definition(cells);
            running_statistics integral_by_definition(1);
            std::vector<running_statistics> profiles_by_definition;
            for (const profile_layout& layout : statistics.setup.layouts) {
                profiles_by_definition.emplace_back(layout.bin_count());
            }
            std::vector<double> sums;
            std::vector<double> means;
            for (unsigned file = 0; file < 7; ++file) {
                cell_map estimate(mesh.N_x, mesh.N_y);
                estimate.cells = awkward_values(cells, file);
                configuration_estimates estimates;
                estimates[pair_kind::pp] = estimate;
                add_file_to_map(statistics.setup, statistics.maps[0], estimates);
                add_observation(cells_by_definition, estimate.cells);
                const double integral = mean_of_cells(estimate);
                add_observation(integral_by_definition, {&integral, 1});
                for (std::size_t p = 0; p < profile_kinds.size(); ++p) {
                    const profile_layout& layout = statistics.setup.layouts[p];
                    profile_of(layout, estimate.cells, sums, means);
                    add_observation(profiles_by_definition[p], means);
                    std::vector<double> window_means;
                    profile_of_windows(layout, estimate.cells, sums, window_means);
                    EXPECT_TRUE(same_bits(means, window_means)) << name << " profile " << p;
                }
                cell_map symmetrised(mesh.N_x, mesh.N_y);
                symmetrise_map(estimate, symmetrised);
                for (int ix = 0; ix < mesh.N_x; ++ix) {
                    for (int iy = 0; iy < mesh.N_y; ++iy) {
                        const int mx = ix == 0 ? 0 : mesh.N_x - ix;
                        const int my = iy == 0 ? 0 : mesh.N_y - iy;
                        double expected = estimate(ix, iy);
                        if (ix > 0 && iy > 0) {
                            expected =
                                0.25 * (((estimate(ix, iy) + estimate(mx, my)) + estimate(mx, iy)) +
                                        estimate(ix, my));
                        } else if (ix > 0 || iy > 0) {
                            expected = 0.5 * (estimate(ix, iy) + estimate(mx, my));
                        }
                        EXPECT_TRUE(same_bits({expected}, {symmetrised(ix, iy)}))
                            << name << " symmetrised cell " << ix << "," << iy;
                    }
                }
            }
            finish_files(statistics);
            const map_statistics& fed = statistics.maps[0];
            const auto same_statistics = [](const running_statistics& a,
                                            const running_statistics& b) {
                return a.count == b.count && same_bits(a.shift, b.shift) &&
                       same_bits(a.sum, b.sum) && same_bits(a.squares, b.squares);
            };
            EXPECT_TRUE(same_statistics(cells_by_definition, fed.cells)) << name;
            EXPECT_TRUE(same_statistics(integral_by_definition, fed.integral)) << name;
            for (std::size_t p = 0; p < profile_kinds.size(); ++p) {
                EXPECT_TRUE(same_statistics(profiles_by_definition[p], fed.profiles[p]))
                    << name << " profile " << p;
            }
        }
    }
}

TEST(RunStatistics, FilesTakenTogetherGiveTheBitsOfOneAtATime) {
    // A mesh whose files are taken four to a pass, and one of a pass per file; pm missing from
    // some files; the files handed over in runs that start anywhere in a pass, and the layouts
    // made beside the feeding.
    const int meshes[][2] = {{5, 7}, {131, 127}};
    const std::size_t runs[] = {1, 4, 3, 2, 1, 5};  // 16 files
    for (const auto& mesh : meshes) {
        const mesh_geometry geometry = make_mesh_geometry(1.0, 1.3, mesh[0], mesh[1]);
        SCOPED_TRACE(std::to_string(mesh[0]) + "x" + std::to_string(mesh[1]));
        const statistics_request request{true, true, default_ring(geometry)};
        run_statistics one_at_a_time = make_run_statistics(geometry, request);
        run_statistics together = make_run_statistics(geometry, request, true);
        const std::size_t cells =
            static_cast<std::size_t>(mesh[0]) * static_cast<std::size_t>(mesh[1]);
        std::vector<configuration_estimates> files(16);
        for (unsigned f = 0; f < files.size(); ++f) {
            for (const pair_kind kind : pair_kinds) {
                if (kind == pair_kind::pm && f % 3 == 1) continue;
                cell_map map(mesh[0], mesh[1]);
                map.cells = awkward_values(cells, f + 16 * static_cast<unsigned>(kind));
                files[f][kind] = std::move(map);
            }
            for (map_statistics& map : one_at_a_time.maps) {
                add_file_to_map(one_at_a_time.setup, map, files[f]);
            }
        }
        for (map_statistics& map : together.maps) {
            std::size_t first = 0;
            for (const std::size_t run : runs) {
                std::vector<const cell_map*> estimates;
                for (std::size_t f = first; f < first + run; ++f) {
                    const std::optional<cell_map>& estimate = files[f][map.map.kind];
                    estimates.push_back(estimate ? &*estimate : nullptr);
                }
                add_files_to_map(together.setup, map, estimates);
                first += run;
            }
        }
        finish_files(one_at_a_time);
        finish_files(together);
        const auto same_statistics = [](const running_statistics& a, const running_statistics& b) {
            return a.count == b.count && same_bits(a.shift, b.shift) && same_bits(a.sum, b.sum) &&
                   same_bits(a.squares, b.squares);
        };
        for (std::size_t m = 0; m < run_map_choices.size(); ++m) {
            SCOPED_TRACE("map " + std::to_string(m));
            EXPECT_TRUE(same_statistics(one_at_a_time.maps[m].cells, together.maps[m].cells));
            EXPECT_TRUE(same_statistics(one_at_a_time.maps[m].integral, together.maps[m].integral));
            for (std::size_t p = 0; p < profile_kinds.size(); ++p) {
                EXPECT_TRUE(same_statistics(one_at_a_time.maps[m].profiles[p],
                                            together.maps[m].profiles[p]))
                    << "profile " << p;
            }
        }
    }
}

}  // namespace
}  // namespace dislocorr
