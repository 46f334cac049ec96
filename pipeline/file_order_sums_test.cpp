#include "pipeline/file_order_sums.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "counting/pair_blocks.hpp"

namespace dislocorr {
namespace {

// Files of a few dozen dislocations, one without plus entries, one whose crowded spot needs
// counts of more than 16 bits (its estimates wait as a map), on a mesh cut into several ranges.
std::vector<configuration_columns> varied_files(const mesh_geometry& geometry,
                                                std::mt19937_64& engine) {
    std::uniform_real_distribution<double> x(0.0, geometry.L_x);
    std::uniform_real_distribution<double> y(0.0, geometry.L_y);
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
            std::uniform_int_distribution<std::size_t> run_length(1, 7);
            std::size_t next = 0;
            while (next < files.size()) {
                adding.wait_for_room();
                std::vector<deferred_estimates> run;
                for (std::size_t n = run_length(engine); n > 0 && next < files.size(); --n) {
                    run.push_back(deferred_configuration_columns(files[next++], geometry));
                }
                adding.add(run, 2 * next);
            }
            adding.wait_until_added();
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

}  // namespace
}  // namespace dislocorr
