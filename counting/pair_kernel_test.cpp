#include "counting/pair_kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "counting/pair_histogram.hpp"

namespace dislocorr {

// Names the kernel in the test listing instead of its bytes.
void PrintTo(kernel_isa isa, std::ostream* out) {
    *out << kernel_name(isa);
}

namespace {

// Every kernel runs every test; a kernel this processor cannot run reports its tests as skipped.
class PairKernel : public testing::TestWithParam<kernel_isa> {
  protected:
    void SetUp() override {
        if (!kernel_supported(GetParam())) {
            GTEST_SKIP() << "no " << instruction_set_name(GetParam()) << " on this machine";
        }
    }

    static std::string_view instruction_set_name(kernel_isa isa) {
        return isa == kernel_isa::avx512 ? "AVX-512" : isa == kernel_isa::avx2 ? "AVX2" : "x86-64";
    }
};

INSTANTIATE_TEST_SUITE_P(EveryKernel, PairKernel,
                         testing::Values(kernel_isa::scalar, kernel_isa::avx2, kernel_isa::avx512),
                         [](const testing::TestParamInfo<kernel_isa>& info) {
                             return std::string(kernel_name(info.param));
                         });

int reference_cell(double d, double L, int N) {
    return mesh_cell(d, make_mesh_axis(L, N));
}

// The cell a kernel gives each raw difference along one axis. The differences are the
// coordinates of second entries against a first entry at the origin (d - 0 is d); the other axis
// gives entry j a cell of its own (L = N = 64, coordinate -L/2 + j), so that every count of the
// histogram names the entry it came from and no two faults can cancel. The differences are
// counted group_size at a time (at most 64), each group one block.
std::vector<int> kernel_cells(kernel_isa isa, const std::vector<double>& differences, double L,
                              int N, bool along_x, std::size_t group_size) {
    constexpr int group = 64;
    const mesh_geometry g =
        along_x ? make_mesh_geometry(L, group, N, group) : make_mesh_geometry(group, L, group, N);
    std::vector<int> cells;
    const position_columns origin{{0.0}, {0.0}};
    for (std::size_t begin = 0; begin < differences.size(); begin += group_size) {
        const std::size_t size = std::min(group_size, differences.size() - begin);
        position_columns second;
        for (std::size_t j = 0; j < size; ++j) {
            const double identity = -0.5 * group + static_cast<double>(j);
            second.x.push_back(along_x ? differences[begin + j] : identity);
            second.y.push_back(along_x ? identity : differences[begin + j]);
        }
        std::vector<std::uint32_t> counts(static_cast<std::size_t>(g.x.N) * g.y.N);
        kernel_for(isa)({&origin, &second, 0, 1, false}, g, counts.data());
        for (std::size_t j = 0; j < size; ++j) {
            int found = -1;
            for (int cell = 0; cell < N; ++cell) {
                const std::size_t flat = along_x ? static_cast<std::size_t>(cell) * group + j
                                                 : j * static_cast<std::size_t>(N) + cell;
                if (counts[flat] == 1 && found == -1) {
                    found = cell;
                } else if (counts[flat] != 0) {
                    found = -2;  // more than one count for one entry
                }
            }
            cells.push_back(found);
        }
    }
    return cells;
}

// Raw differences on, next to and around every place where the cell changes: the cell
// boundaries -L/2 + (k + 1/2) * L/N (also shifted by +-L, where the wrap sends them), the wrap
// thresholds +-L/2 and +-3L/2, -L, zero, and values far outside the box: each centre and the
// `steps` doubles on either side of it, one run after the other.
// Alike in type by their meaning: an axis (length and cells) and the steps beside each boundary.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::vector<double> boundary_differences(double L, int N, int steps = 3) {
    const double half_L = 0.5 * L;
    const double cell_size = L / N;
    std::vector<double> centres = {0.0,      -0.0,  half_L, -half_L, L,        -L,    1.5 * L,
                                   -1.5 * L, 2 * L, -2 * L, 1e6 * L, -1e6 * L, 1e300, -1e300};
    for (int k = 0; k <= N; ++k) {
        const double boundary = -half_L + (k + 0.5) * cell_size;
        for (const double shift : {0.0, L, -L}) centres.push_back(boundary + shift);
        centres.push_back(-half_L + k * cell_size);
    }
    std::vector<double> values;
    for (const double centre : centres) {
        values.push_back(centre);
        double up = centre;
        double down = centre;
        for (int step = 0; step < steps; ++step) {
            up = std::nextafter(up, std::numeric_limits<double>::infinity());
            down = std::nextafter(down, -std::numeric_limits<double>::infinity());
            values.push_back(up);
            values.push_back(down);
        }
    }
    for (const double special :
         {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min(),
          -std::numeric_limits<double>::denorm_min()}) {
        values.push_back(special);
    }
    return values;
}

void expect_kernel_cells_match(kernel_isa isa, const std::vector<double>& differences, double L,
                               int N, std::size_t group_size = 64) {
    for (const bool along_x : {true, false}) {
        const std::vector<int> cells = kernel_cells(isa, differences, L, N, along_x, group_size);
        for (std::size_t k = 0; k < differences.size(); ++k) {
            ASSERT_EQ(cells[k], reference_cell(differences[k], L, N))
                << kernel_name(isa) << (along_x ? " x" : " y") << " L=" << L << " N=" << N
                << " d=" << std::hexfloat << differences[k];
        }
    }
}

TEST_P(PairKernel, WorkedTableGivesTheScalarCells) {
    const std::vector<double> table = {-16,  -9,  -7,  -5,  -4.6, -4.5, -0.6, -0.5, 0,
                                       0.49, 0.5, 4.4, 4.5, 4.9,  5,    7,    16,   15,
                                       -10,  -3,  3,   -4,  -2,   2,    4};
    for (const int N : {10, 5, 4, 1}) {
        SCOPED_TRACE(testing::Message() << "N=" << N);
        expect_kernel_cells_match(GetParam(), table, 10, N);
    }
    expect_kernel_cells_match(GetParam(), {0.0, 0.1, -0.1, 0.5, -0.5}, 1, 5);
}

TEST_P(PairKernel, EveryCellBoundaryGivesTheScalarCell) {
    struct axis_case {
        double L;
        int N;
    };
    // Power-of-two cell sizes take the multiplying form, the others the dividing one.
    const axis_case cases[] = {{10, 10}, {10, 5}, {1, 5},     {1, 1},     {10, 1},   {1, 2},
                               {1, 256}, {1, 64}, {3.3, 7},   {0.7, 255}, {1e-3, 9}, {5e3, 100},
                               {2.5, 4}, {1, 33}, {1e150, 3}, {1e-150, 6}};
    for (const axis_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "L=" << c.L << " N=" << c.N);
        expect_kernel_cells_match(GetParam(), boundary_differences(c.L, c.N), c.L, c.N);
    }
}

// Differences that stay within one wrap of zero (no unwrapped coordinates), the common case that
// the kernels count without the clamps of mesh_bin: in the table's order; sorted, so that whole
// groups of them fall into one branch of normdist and take the shortest path; and each boundary's
// neighbourhood as a block of its own, so that every boundary meets every path whose range
// checks it passes.
TEST_P(PairKernel, CellBoundariesWithinOneWrapGiveTheScalarCells) {
    struct axis_case {
        double L;
        int N;
    };
    const axis_case cases[] = {{1, 256},  {1, 64},    {1, 1},     {10, 10},    {1, 5}, {3.3, 7},
                               {2, 1024}, {0.7, 255}, {1e150, 4}, {1e-150, 8}, {1, 2}};
    for (const axis_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "L=" << c.L << " N=" << c.N);
        std::vector<double> within;
        for (const double d : boundary_differences(c.L, c.N)) {
            if (std::abs(d) < 1.5 * c.L) within.push_back(d);
        }
        expect_kernel_cells_match(GetParam(), within, c.L, c.N);
        std::sort(within.begin(), within.end());
        expect_kernel_cells_match(GetParam(), within, c.L, c.N);
        constexpr int steps = 6;
        expect_kernel_cells_match(GetParam(), boundary_differences(c.L, c.N, steps), c.L, c.N,
                                  2 * steps + 1);
    }
}

// Positions mostly in the box, some far outside, a few repeated, in the seeded engine's order.
// Alike in type by their meaning: the number of positions and the box they fall in.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::vector<pos2d> random_positions(std::mt19937_64& engine, std::size_t n, double L_x,
                                    double L_y) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> wide(-3.0, 4.0);
    std::vector<pos2d> positions;
    for (std::size_t k = 0; k < n; ++k) {
        const int kind = static_cast<int>(engine() % 16);
        if (kind == 0 && !positions.empty()) {
            positions.push_back(positions[engine() % positions.size()]);
        } else if (kind == 1) {
            positions.push_back({wide(engine) * L_x, wide(engine) * L_y});
        } else {
            positions.push_back({unit(engine) * L_x, unit(engine) * L_y});
        }
    }
    return positions;
}

pair_histogram reference_histogram(std::span<const pos2d> first, std::span<const pos2d> second,
                                   bool skip_equal_indices, const mesh_geometry& g) {
    pair_histogram h(g.x.N, g.y.N);
    count_pairs(first, second, skip_equal_indices, g, h);
    return h;
}

// The kernel's counts of first with itself (pp) and with second (pm), each over the whole first
// list, against the scalar histogram.
void expect_whole_lists_give_the_scalar_counts(kernel_isa isa, std::span<const pos2d> first,
                                               std::span<const pos2d> second,
                                               const mesh_geometry& g) {
    const position_columns first_columns = sorted_columns(first);
    const position_columns second_columns = sorted_columns(second);
    for (const bool same_list : {true, false}) {
        const position_columns& other = same_list ? first_columns : second_columns;
        std::vector<std::uint32_t> counts(static_cast<std::size_t>(g.x.N) * g.y.N);
        kernel_for(isa)({&first_columns, &other, 0, first.size(), same_list}, g, counts.data());
        const pair_histogram expected =
            reference_histogram(first, same_list ? first : second, same_list, g);
        EXPECT_TRUE(std::equal(counts.begin(), counts.end(), expected.counts.begin()))
            << (same_list ? "pp" : "pm");
    }
}

TEST_P(PairKernel, MillionsOfRandomPairsGiveTheScalarHistogram) {
    struct mesh_case {
        double L_x;
        double L_y;
        int N_x;
        int N_y;
    };
    const mesh_case cases[] = {
        {1, 1, 256, 256}, {1, 1, 32, 32}, {10, 10, 10, 10}, {3.7, 1.3, 17, 64}, {2.5, 0.9, 1, 9}};
    const std::uint64_t seed = 4242;
    std::mt19937_64 engine(seed);
    for (const mesh_case& c : cases) {
        const mesh_geometry g = make_mesh_geometry(c.L_x, c.L_y, c.N_x, c.N_y);
        const std::vector<pos2d> first = random_positions(engine, 1203, c.L_x, c.L_y);
        const std::vector<pos2d> second = random_positions(engine, 997, c.L_x, c.L_y);
        SCOPED_TRACE(testing::Message() << "seed " << seed << " mesh " << c.N_x << "x" << c.N_y);
        expect_whole_lists_give_the_scalar_counts(GetParam(), first, second, g);
    }
}

// Positions as files hold them, every pair within one wrap: in [0, L), in [-L/2, L/2), spread
// over 1.4 box lengths (wrapped by L from both sides), and on a grid of half cells, whose
// differences lie on the cell boundaries and the wrap thresholds themselves.
// Alike in type by their meaning: the number of positions and their layout.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::vector<pos2d> positions_within_one_wrap(std::mt19937_64& engine, std::size_t n, int layout,
                                             const mesh_geometry& g) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<pos2d> positions;
    for (std::size_t k = 0; k < n; ++k) {
        const double u = unit(engine);
        const double v = unit(engine);
        switch (layout) {
            case 0:
                positions.push_back({u * g.x.L, v * g.y.L});
                break;
            case 1:
                positions.push_back({(u - 0.5) * g.x.L, (v - 0.5) * g.y.L});
                break;
            case 2:
                positions.push_back({(1.4 * u - 0.2) * g.x.L, (1.4 * v - 0.2) * g.y.L});
                break;
            default: {
                const auto half_cells = [&](double w, int N) {
                    return std::floor(w * 2 * N) * (0.5 / N);
                };
                positions.push_back({half_cells(u, g.x.N) * g.x.L, half_cells(v, g.y.N) * g.y.L});
            }
        }
    }
    return positions;
}

TEST_P(PairKernel, PositionsWithinOneWrapGiveTheScalarHistogram) {
    struct mesh_case {
        double L_x;
        double L_y;
        int N_x;
        int N_y;
    };
    const mesh_case meshes[] = {
        {1, 1, 256, 256}, {1, 1, 64, 64}, {1, 1, 1024, 32}, {10, 10, 10, 10}, {3.7, 1.3, 17, 64}};
    const char* const layouts[] = {"box", "centred box", "1.4 boxes", "half-cell grid"};
    const std::uint64_t seed = 31337;
    std::mt19937_64 engine(seed);
    for (const mesh_case& c : meshes) {
        const mesh_geometry g = make_mesh_geometry(c.L_x, c.L_y, c.N_x, c.N_y);
        for (int layout = 0; layout < 4; ++layout) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " mesh " << c.N_x << "x" << c.N_y
                                            << " " << layouts[layout]);
            const std::vector<pos2d> first = positions_within_one_wrap(engine, 901, layout, g);
            const std::vector<pos2d> second = positions_within_one_wrap(engine, 611, layout, g);
            expect_whole_lists_give_the_scalar_counts(GetParam(), first, second, g);
        }
    }
}

// The floor benchmark's arithmetic must be the kernel's: its cells, counted, are the kernel's
// counts of the whole rows.
TEST_P(PairKernel, CellsOfTheFloorBenchmarkAreTheKernelsCells) {
    const pair_cells cells_of = cells_for(GetParam());
    if (cells_of == nullptr) GTEST_SKIP() << "the scalar kernel has no separate arithmetic";
    const std::uint64_t seed = 77;
    std::mt19937_64 engine(seed);
    // A coarse mesh, and a fine one whose pairs are taken in slabs.
    for (const mesh_geometry& g :
         {make_mesh_geometry(1, 1, 64, 32), make_mesh_geometry(1, 1, 512, 256)}) {
        for (const bool within_one_wrap : {true, false}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " mesh " << g.x.N << "x" << g.y.N
                                            << (within_one_wrap ? " box" : " wide"));
            const std::vector<pos2d> list = within_one_wrap
                                                ? positions_within_one_wrap(engine, 700, 0, g)
                                                : random_positions(engine, 700, 1, 1);
            const position_columns columns = sorted_columns(list);
            const pair_block block{&columns, &columns, 3, 517, false};
            std::vector<std::int32_t> cells(block.pair_count());
            cells_of(block, g, cells.data());
            std::vector<std::uint32_t> from_cells(static_cast<std::size_t>(g.x.N) * g.y.N);
            for (const std::int32_t cell : cells) ++from_cells[static_cast<std::size_t>(cell)];
            std::vector<std::uint32_t> counts(from_cells.size());
            kernel_for(GetParam())(block, g, counts.data());
            EXPECT_EQ(from_cells, counts);
        }
    }
}

TEST_P(PairKernel, ShortListsAndRowBlocksMatchTheScalarCounts) {
    // Lengths around the vector widths exercise the scalar tails and the skipped diagonal, and
    // lengths around 256 and 512 the ends of the rows' 256-cell chunks.
    const std::uint64_t seed = 99;
    std::mt19937_64 engine(seed);
    const mesh_geometry g = make_mesh_geometry(2, 3, 7, 5);
    for (const std::size_t n :
         {0,   1,   2,   3,   4,   5,   7,   8,   9,   15,  16,  17,  31,  33,  255, 256,
          257, 259, 260, 261, 263, 264, 265, 271, 272, 273, 511, 512, 513, 519, 520, 521}) {
        const std::vector<pos2d> list = random_positions(engine, n, 2, 3);
        const std::vector<pos2d> partner = random_positions(engine, n, 2, 3);
        const position_columns columns = sorted_columns(list);
        const position_columns partner_columns = sorted_columns(partner);
        for (const bool same_list : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "seed " << seed << " n=" << n << (same_list ? " pp" : " pm"));
            const pair_histogram expected =
                reference_histogram(list, same_list ? list : partner, same_list, g);
            const position_columns& other = same_list ? columns : partner_columns;
            // Counted in blocks of three rows into one histogram.
            std::vector<std::uint32_t> counts(expected.counts.size());
            for (std::size_t row = 0; row < n; row += 3) {
                kernel_for(GetParam())({&columns, &other, row, std::min(n, row + 3), same_list}, g,
                                       counts.data());
            }
            EXPECT_TRUE(std::equal(counts.begin(), counts.end(), expected.counts.begin()));
        }
    }
}

// Layouts of positions on a mesh whose counts outgrow the cache, where the kernels take the pairs
// in slabs of x: even, wrapped around the box's edge, crowded into few slabs (some then longer
// than a chunk, most empty) or thinned out (slabs of fewer entries than a vector), on the exact
// cuts between slabs, all in one point (so that one cell holds more than 2^16 counts), and far
// outside the box.
enum class slab_layout { box, centred, wrapped, crowded, thinned, cuts, one_point, wide };

const char* layout_name(slab_layout layout) {
    switch (layout) {
        case slab_layout::box:
            return "box";
        case slab_layout::centred:
            return "centred box";
        case slab_layout::wrapped:
            return "1.4 boxes";
        case slab_layout::crowded:
            return "crowded at low x";
        case slab_layout::thinned:
            return "thinned at low x";
        case slab_layout::cuts:
            return "on the slab cuts";
        case slab_layout::one_point:
            return "one point";
        case slab_layout::wide:
            break;
    }
    return "wide";
}

// Alike in type by their meaning: the number of positions and their layout.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::vector<pos2d> positions_in_layout(std::mt19937_64& engine, std::size_t n, slab_layout layout,
                                       const mesh_geometry& g) {
    if (layout == slab_layout::wide) return random_positions(engine, n, g.x.L, g.y.L);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<pos2d> positions;
    for (std::size_t k = 0; k < n; ++k) {
        const double u = unit(engine);
        const double v = unit(engine) * g.y.L;
        switch (layout) {
            case slab_layout::centred:
                positions.push_back({(u - 0.5) * g.x.L, v - 0.5 * g.y.L});
                break;
            case slab_layout::wrapped:
                positions.push_back({(1.4 * u - 0.2) * g.x.L, v});
                break;
            case slab_layout::crowded:
                positions.push_back({std::pow(u, 6) * g.x.L, v});
                break;
            case slab_layout::thinned:
                positions.push_back({std::pow(u, 0.15) * g.x.L, v});
                break;
            case slab_layout::cuts:
                // Multiples of 1/64 of the box: the cuts of every power-of-two number of slabs
                // up to 64 from the origin 0.
                positions.push_back({std::floor(u * 64) / 64 * g.x.L, v});
                break;
            case slab_layout::one_point:
                positions.push_back({0.25 * g.x.L, 0.75 * g.y.L});
                break;
            default:
                positions.push_back({u * g.x.L, v});
        }
    }
    // The cuts need a position at 0, the origin of the slabs.
    if (layout == slab_layout::cuts && !positions.empty()) positions.front().x = 0.0;
    return positions;
}

// Fine meshes take the pairs in slabs of x where a block holds at least one pair a cell (the
// lengths here give a little more); each layout, both kinds of block, against the scalar loop.
TEST_P(PairKernel, FineMeshesGiveTheScalarHistogramInEveryLayout) {
    if (GetParam() == kernel_isa::scalar) GTEST_SKIP() << "the scalar kernel takes no slabs";
    struct mesh_case {
        double L_x;
        double L_y;
        int N_x;
        int N_y;
    };
    // 32 slabs; 4; 4 (two rows of x a slab); 8 of 4,096 rows of x each.
    const mesh_case meshes[] = {
        {1, 1, 1024, 1024}, {2.5, 0.7, 2048, 64}, {1, 3, 8, 32768}, {3.3, 1, 32768, 8}};
    const slab_layout layouts[] = {
        slab_layout::box,     slab_layout::centred, slab_layout::wrapped,   slab_layout::crowded,
        slab_layout::thinned, slab_layout::cuts,    slab_layout::one_point, slab_layout::wide};
    const std::uint64_t seed = 1024;
    std::mt19937_64 engine(seed);
    for (const mesh_case& c : meshes) {
        const mesh_geometry g = make_mesh_geometry(c.L_x, c.L_y, c.N_x, c.N_y);
        const std::size_t cells = static_cast<std::size_t>(c.N_x) * c.N_y;
        const auto n = static_cast<std::size_t>(std::sqrt(static_cast<double>(cells))) + 77;
        for (const slab_layout layout : layouts) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " mesh " << c.N_x << "x" << c.N_y
                                            << " " << layout_name(layout));
            const std::vector<pos2d> first = positions_in_layout(engine, n, layout, g);
            const std::vector<pos2d> second = positions_in_layout(engine, n - 53, layout, g);
            expect_whole_lists_give_the_scalar_counts(GetParam(), first, second, g);
        }
    }
}

// On a mesh of 2^17 cells (four slabs from 2^17 pairs a block): blocks of rows, one row against a
// long list, long lists against lists of a few entries (whose slabs hold fewer entries than a
// vector, or none), and empty lists.
TEST_P(PairKernel, RowBlocksAndShortListsInSlabsGiveTheScalarCounts) {
    if (GetParam() == kernel_isa::scalar) GTEST_SKIP() << "the scalar kernel takes no slabs";
    struct length_case {
        std::size_t first;
        std::size_t second;  // 0 with same_list
        bool same_list;
        std::size_t rows_per_block;
    };
    const length_case cases[] = {
        {600, 0, true, 219},      {600, 0, true, 600},      {601, 577, false, 228},
        {1, 131075, false, 1},    {5, 30011, false, 5},     {30011, 5, false, 30011},
        {30011, 7, false, 30011}, {30011, 9, false, 30011}, {30011, 13, false, 10100},
        {0, 0, true, 1},          {0, 140000, false, 1},    {140000, 0, false, 140000},
    };
    const mesh_geometry g = make_mesh_geometry(1, 1, 512, 256);
    const std::uint64_t seed = 512;
    std::mt19937_64 engine(seed);
    for (const slab_layout layout : {slab_layout::box, slab_layout::centred}) {
        for (const length_case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "seed " << seed << " " << layout_name(layout) << " " << c.first << " x "
                         << (c.same_list ? c.first : c.second) << " in blocks of "
                         << c.rows_per_block);
            const std::vector<pos2d> list = positions_in_layout(engine, c.first, layout, g);
            const std::vector<pos2d> partner = positions_in_layout(engine, c.second, layout, g);
            const position_columns columns = sorted_columns(list);
            const position_columns partner_columns = sorted_columns(partner);
            const pair_histogram expected =
                reference_histogram(list, c.same_list ? list : partner, c.same_list, g);
            const position_columns& other = c.same_list ? columns : partner_columns;
            std::vector<std::uint32_t> counts(expected.counts.size());
            for (std::size_t row = 0; row < c.first || row == 0; row += c.rows_per_block) {
                kernel_for(GetParam())(
                    {&columns, &other, row, std::min(c.first, row + c.rows_per_block), c.same_list},
                    g, counts.data());
            }
            EXPECT_TRUE(std::equal(counts.begin(), counts.end(), expected.counts.begin()));
        }
    }
}

TEST(KernelNamed, TakesTheNamesOfTheKernelsAlone) {
    EXPECT_EQ(kernel_named("scalar"), kernel_isa::scalar);
    EXPECT_EQ(kernel_named("avx2"), kernel_isa::avx2);
    EXPECT_EQ(kernel_named("avx512"), kernel_isa::avx512);
    for (const char* other : {"AVX2", "avx", "", " avx2", "avx2 "}) {
        EXPECT_EQ(kernel_named(other), std::nullopt) << "'" << other << "'";
    }
    EXPECT_EQ(kernel_named(nullptr), std::nullopt);
}

TEST(QuotientForm, PowerOfTwoCellSizesMultiply) {
    EXPECT_EQ(quotient_form_for(1.0 / 256), quotient_form::multiply);
    EXPECT_EQ(quotient_form_for(2.0), quotient_form::multiply);
    EXPECT_EQ(quotient_form_for(0.1), quotient_form::divide);
    EXPECT_EQ(quotient_form_for(3.0), quotient_form::divide);
    // 2^-1074 is a power of two, but its reciprocal overflows.
    EXPECT_EQ(quotient_form_for(std::numeric_limits<double>::denorm_min()), quotient_form::divide);
    EXPECT_EQ(quotient_form_for(0x1.0p1022), quotient_form::multiply);
    EXPECT_EQ(quotient_form_for(0x1.0p1023), quotient_form::divide);
}

}  // namespace
}  // namespace dislocorr
