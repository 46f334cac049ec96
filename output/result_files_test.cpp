// Which map goes to which result and error file, on every way the files are written, and which
// integral stands beside which label of the summary.
#include "output/result_files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "matrixio/matrix_text.hpp"
#include "process_runner.hpp"

namespace dislocorr {
namespace {

using testing_support::read_file_bytes;
using testing_support::temporary_directory;
using testing_support::working_directory;

// The maps of a run, each a map of its own: cell k of map m (in the order of pair_kinds, plain,
// then symmetrised) holds sign * (1000 m + 1 + k / 4), exact in six digits.
// Alike in type by their meaning: the maps' extents and the sign of their values.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
run_maps distinct_maps(int N_x, int N_y, double sign) {
    run_maps maps = make_run_maps(N_x, N_y);
    double start = 1.0;
    for (per_kind<cell_map>* family : {&maps.plain, &maps.symmetrised}) {
        for (const pair_kind kind : pair_kinds) {
            std::vector<double>& cells = (*family)[kind].cells;
            for (std::size_t k = 0; k < cells.size(); ++k) {
                cells[k] = sign * (start + static_cast<double>(k) / 4.0);
            }
            start += 1000.0;
        }
    }
    return maps;
}

// The first cell where two maps differ, or nothing.
std::string first_difference(const cell_map& expected, const cell_map& actual) {
    if (expected.N_x != actual.N_x || expected.N_y != actual.N_y) return "other extents";
    for (int ix = 0; ix < expected.N_x; ++ix) {
        for (int iy = 0; iy < expected.N_y; ++iy) {
            if (expected(ix, iy) != actual(ix, iy)) {
                return "cell (" + std::to_string(ix) + ", " + std::to_string(iy) +
                       "): " + std::to_string(actual(ix, iy)) + " in place of " +
                       std::to_string(expected(ix, iy));
            }
        }
    }
    return "";
}

// The cells of a result file's indexed lines ("row<TAB>column<TAB>value", blank lines between
// columns) after its header, without the closing row and column of zeros.
// Alike in type by their meaning: the header's length and the map's extents.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
cell_map cells_of_file(const std::string& text, std::size_t header_length, int N_x, int N_y) {
    cell_map map(N_x, N_y);
    std::istringstream lines(text.substr(header_length));
    std::string line;
    int read = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        int ix = -1;
        int iy = -1;
        double value = 0.0;
        EXPECT_EQ(3, std::sscanf(line.c_str(), "%d\t%d\t%lf", &ix, &iy, &value)) << line;
        if (ix == N_x || iy == N_y) continue;
        map(ix, iy) = value;
        ++read;
    }
    EXPECT_EQ(read, N_x * N_y);
    return map;
}

struct named_map {
    const char* file;
    pair_kind kind;
    bool symmetrised;
};

// The files of a run and their maps, spelt out: the plain maps pp, mm, pm, then the symmetrised.
const named_map result_files[] = {
    {"pp00", pair_kind::pp, false},       {"mm00", pair_kind::mm, false},
    {"pm00", pair_kind::pm, false},       {"pp_simmet00", pair_kind::pp, true},
    {"mm_simmet00", pair_kind::mm, true}, {"pm_simmet00", pair_kind::pm, true},
};
const named_map error_files[] = {
    {"pp_err00", pair_kind::pp, false},       {"mm_err00", pair_kind::mm, false},
    {"pm_err00", pair_kind::pm, false},       {"pp_simmet_err00", pair_kind::pp, true},
    {"mm_simmet_err00", pair_kind::mm, true}, {"pm_simmet_err00", pair_kind::pm, true},
};

const cell_map& map_named(const run_maps& maps, const named_map& named) {
    return named.symmetrised ? maps.symmetrised[named.kind] : maps.plain[named.kind];
}

TEST(ResultFiles, TheSetIsStagedInTheOrderOfItsNames) {
    const temporary_directory directory;
    const working_directory inside(directory.path());
    const run_outputs outputs = stage_run_outputs(true, false);
    ASSERT_EQ(outputs.files.size(), 12u);
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(outputs.files.name(k), result_files[k].file);
        EXPECT_EQ(outputs.files.name(6 + k), error_files[k].file);
    }
}

// Every file holds the map of its name: formatted one by one on this thread, side by side on
// threads (the error files with the results), and under a window's header.
TEST(ResultFiles, EveryFileHoldsTheMapOfItsName) {
    const mesh_geometry geometry = make_mesh_geometry(1.0, 1.0, 48, 40);
    const mesh_window window = *make_mesh_window(geometry, 0.25, 0.2);
    const run_maps maps = distinct_maps(48, 40, 1.0);
    const run_maps errors = distinct_maps(48, 40, -1.0);
    const run_maps window_maps = distinct_maps(window.x.count, window.y.count, 1.0);
    const run_maps window_errors = distinct_maps(window.x.count, window.y.count, -1.0);
    const std::string header = window_header(window, geometry);
    struct writer_case {
        const char* name;
        int threads;
        bool in_window;
    };
    for (const writer_case& c :
         {writer_case{"one by one", 1, false}, writer_case{"side by side", 4, false},
          writer_case{"in a window", 4, true}}) {
        SCOPED_TRACE(c.name);
        const temporary_directory directory;
        const working_directory inside(directory.path());
        run_outputs outputs = stage_run_outputs(true, false);
        if (c.in_window) {
            write_window_result_files(window_maps, window_errors, header, outputs);
        } else {
            write_result_files(maps, errors, c.threads, outputs);
        }
        outputs.files.publish();
        const run_maps& expected_maps = c.in_window ? window_maps : maps;
        const run_maps& expected_errors = c.in_window ? window_errors : errors;
        const std::size_t header_length = c.in_window ? header.size() : 0;
        const int rows = expected_maps.plain[pair_kind::pp].N_x;
        const int columns = expected_maps.plain[pair_kind::pp].N_y;
        for (const auto& [files, source] : {std::pair{&result_files, &expected_maps},
                                            std::pair{&error_files, &expected_errors}}) {
            for (const named_map& named : *files) {
                SCOPED_TRACE(named.file);
                const std::string text = read_file_bytes(named.file);
                ASSERT_EQ(text.substr(0, header_length), header.substr(0, header_length));
                EXPECT_EQ(first_difference(map_named(*source, named),
                                           cells_of_file(text, header_length, rows, columns)),
                          "");
            }
        }
    }
}

// The text of each file is written in pieces of column blocks, claimed by the threads in any
// order: on every thread count the bytes are those of one thread, which are the whole map's
// text at once, for meshes whose columns do not split evenly into the pieces, for one far longer
// than wide (fewer columns than pieces would want) and for one of a single piece, with errors.
TEST(ResultFiles, PiecesOnEveryThreadCountJoinIntoTheWholeText) {
    struct mesh {
        int N_x;
        int N_y;
    };
    for (const mesh m : {mesh{301, 211}, mesh{6001, 2}, mesh{64, 64}}) {
        const std::string extents = std::to_string(m.N_x) + " x " + std::to_string(m.N_y);
        const run_maps maps = distinct_maps(m.N_x, m.N_y, 1.0);
        const run_maps errors = distinct_maps(m.N_x, m.N_y, -0.125);
        std::vector<std::string> whole;
        for (const auto& [files, source] :
             {std::pair{&result_files, &maps}, std::pair{&error_files, &errors}}) {
            for (const named_map& named : *files) {
                const cell_map& map = map_named(*source, named);
                const flat_matrix_view view{map.cells.data(), map.N_x, map.N_y};
                constexpr output_mode mode = output_mode::indexed_blocks_with_closing_zeros;
                whole.push_back(format_flat_matrix_columns(
                    view, mode, 0, written_matrix_column_count(view, mode)));
            }
        }
        for (const int threads : {1, 2, 4, 15}) {
            SCOPED_TRACE(extents + ", " + std::to_string(threads) + " threads");
            const temporary_directory directory;
            const working_directory inside(directory.path());
            run_outputs outputs = stage_run_outputs(true, false);
            write_result_files(maps, errors, threads, outputs);
            outputs.files.publish();
            for (std::size_t k = 0; k < outputs.files.size(); ++k) {
                EXPECT_TRUE(read_file_bytes(outputs.files.name(k)) == whole[k])
                    << outputs.files.name(k) << " differs";
            }
        }
    }
}

// The summary and the lines of the integrals' standard errors give each label its own map's
// integral: pp, pm, mm, plain before symmetrised.
TEST(ResultFiles, EveryIntegralStandsBesideItsLabel) {
    run_integrals integrals;
    run_integrals errors;
    double value = 1.0;
    for (per_kind<double>* family : {&integrals.plain, &integrals.symmetrised}) {
        for (const pair_kind kind : pair_kinds) (*family)[kind] = value++;
    }
    for (per_kind<double>* family : {&errors.plain, &errors.symmetrised}) {
        for (const pair_kind kind : pair_kinds) (*family)[kind] = 0.125 * value++;
    }
    EXPECT_EQ(summary_text(3, left_out_files{}, integrals),
              "File-ok száma:\t\t3\n"
              "Integráltak:\n"
              "\tpp00 integrálja:\t1\n"
              "\tpm00 integrálja:\t2\n"
              "\tmm00 integrálja:\t3\n"
              "\tpp_simmet0 integrálja:\t4\n"
              "\tpm_simmet0 integrálja:\t5\n"
              "\tmm_simmet0 integrálja:\t6\n");
    EXPECT_EQ(integral_errors_text(errors),
              "Standard errors of the integrals:\n"
              "\tpp00:\t0.875\n"
              "\tpm00:\t1\n"
              "\tmm00:\t1.125\n"
              "\tpp_simmet00:\t1.25\n"
              "\tpm_simmet00:\t1.375\n"
              "\tmm_simmet00:\t1.5\n");
}

}  // namespace
}  // namespace dislocorr
