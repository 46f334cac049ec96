// The files of a windowed run, through the built tool: their "# window" lines place the kept
// block in the mesh, the matrix reader reads the block back with the whole-mesh run's values,
// and a bad --window ends the run before anything is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "matrixio/matrixio.hpp"
#include "process_runner.hpp"

namespace dislocorr {
namespace {

namespace fs = std::filesystem;
using testing_support::process_result;
using testing_support::read_file_bytes;
using testing_support::run_process;
using testing_support::temporary_directory;
using testing_support::write_file_bytes;

const char* const map_files[] = {"pp00",        "mm00",        "pm00",     "pp_simmet00",
                                 "mm_simmet00", "pm_simmet00", "pp_err00", "pm_simmet_err00"};

// Seeded records of both signs in a 2 x 1 box, as text.
std::string records(unsigned seed) {
    std::ostringstream text;
    unsigned state = seed;
    for (int i = 0; i < 300; ++i) {
        state = state * 1103515245u + 12345u;
        const double x = 2.0 * ((state >> 8) % 100000) / 100000.0;
        state = state * 1103515245u + 12345u;
        const double y = ((state >> 8) % 100000) / 100000.0 + 1e-6;
        text << x << ' ' << y << ' ' << (i % 2 == 0 ? 1 : -1) << '\n';
    }
    return text.str();
}

// The values of "# window first_ix 23 ..." as a map from key to number.
std::map<std::string, std::string> window_keys(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    std::istringstream words(line);
    std::string hash;
    std::string label;
    std::string key;
    std::string value;
    words >> hash >> label;
    std::map<std::string, std::string> keys;
    if (hash != "#" || label != "window") return keys;
    while (words >> key >> value) keys[key] = value;
    return keys;
}

TEST(WindowFiles, ReaderPlacesTheKeptCellsAtTheWholeMeshCells) {
    const temporary_directory root;
    const char* const names[] = {"c0", "c1", "c2"};
    for (unsigned k = 0; k < 3; ++k) write_file_bytes(root.path() / names[k], records(17 + k));
    const std::vector<std::string> inputs = {"../c0", "../c1", "../c2"};
    fs::create_directory(root.path() / "whole");
    fs::create_directory(root.path() / "window");
    std::vector<std::string> whole_arguments = {"--errors", "2", "1", "45", "30"};
    std::vector<std::string> window_arguments = {"--errors", "--window", "0.3,0.2", "2",
                                                 "1",        "45",       "30"};
    whole_arguments.insert(whole_arguments.end(), inputs.begin(), inputs.end());
    window_arguments.insert(window_arguments.end(), inputs.begin(), inputs.end());
    const process_result whole =
        run_process(DISLOCORR_BINARY, "dislocorr", whole_arguments, root.path() / "whole");
    const process_result windowed =
        run_process(DISLOCORR_BINARY, "dislocorr", window_arguments, root.path() / "window");
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(windowed.status, 0) << windowed.err;
    // The progress lines are those of the whole run; the integrals are the kept cells' means.
    EXPECT_EQ(windowed.out.substr(0, windowed.out.find("Integr")),
              whole.out.substr(0, whole.out.find("Integr")));

    for (const char* name : map_files) {
        SCOPED_TRACE(name);
        const fs::path kept_file = root.path() / "window" / name;
        const std::map<std::string, std::string> keys = window_keys(read_file_bytes(kept_file));
        ASSERT_EQ(keys.size(), 6u);
        EXPECT_EQ(keys.at("N_x"), "45");
        EXPECT_EQ(keys.at("N_y"), "30");
        EXPECT_EQ(keys.at("L_x"), "2");
        EXPECT_EQ(keys.at("L_y"), "1");
        // |2k - 45| * 2 <= 0.6 * 45 keeps the odd offsets up to 13; |2k - 30| <= 12 the even.
        const int first_ix = std::stoi(keys.at("first_ix"));
        const int first_iy = std::stoi(keys.at("first_iy"));
        EXPECT_EQ(first_ix, 16);
        EXPECT_EQ(first_iy, 9);
        const double_matrix kept = read_double_matrix_or_throw(
            kept_file.c_str(), output_mode::indexed_blocks_with_closing_zeros);
        const double_matrix all = read_double_matrix_or_throw(
            (root.path() / "whole" / name).c_str(), output_mode::indexed_blocks_with_closing_zeros);
        ASSERT_EQ(kept.size(), 14u);
        ASSERT_EQ(kept[0].size(), 13u);
        for (std::size_t r = 0; r < kept.size(); ++r) {
            for (std::size_t c = 0; c < kept[r].size(); ++c) {
                ASSERT_EQ(kept[r][c], all[first_ix + r][first_iy + c]) << r << ", " << c;
            }
        }
    }
}

// A window that keeps every cell is the whole-mesh run, byte for byte.
TEST(WindowFiles, WindowOfHalfTheBoxIsTheWholeMeshRun) {
    const temporary_directory root;
    write_file_bytes(root.path() / "c0", records(5));
    fs::create_directory(root.path() / "whole");
    fs::create_directory(root.path() / "window");
    const process_result whole = run_process(DISLOCORR_BINARY, "dislocorr",
                                             {"2", "1", "9", "8", "../c0"}, root.path() / "whole");
    const process_result windowed =
        run_process(DISLOCORR_BINARY, "dislocorr", {"--window=1,0.5", "2", "1", "9", "8", "../c0"},
                    root.path() / "window");
    EXPECT_EQ(windowed.status, 0);
    EXPECT_EQ(windowed.merged, whole.merged);
    for (const char* name : {"pp00", "mm00", "pm00", "pp_simmet00", "mm_simmet00", "pm_simmet00"}) {
        EXPECT_EQ(read_file_bytes(root.path() / "window" / name),
                  read_file_bytes(root.path() / "whole" / name))
            << name;
    }
}

// Each bad window ends the run with status 1 and one line naming --window, before any file is
// read or written; a mesh too large as a whole is fine with a window of a few hundred cells.
TEST(WindowFiles, BadWindowsEndTheRunBeforeAnythingIsRead) {
    struct bad_case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const bad_case cases[] = {
        {{"--window", "-0.1", "1", "1", "8", "8", "c"}, "option --window needs WX,WY"},
        {{"--window", "0", "1", "1", "8", "8", "c"}, "option --window needs WX,WY"},
        {{"--window", "nan", "1", "1", "8", "8", "c"}, "option --window needs WX,WY"},
        {{"--window", "0.1,x", "1", "1", "8", "8", "c"}, "option --window needs WX,WY"},
        {{"--window", "0.1,0.6", "1", "1", "8", "8", "c"},
         "option --window: 0.6 along y is more than half the box (0.5)"},
        {{"--window", "0.01", "1", "1", "9", "9", "c"}, "holds no cell centre"},
        {{"--window", "0.5", "1", "1", "50000", "50000", "c"}, "has more than 2147483647 cells"},
        {{"--window"}, "option --window needs a value"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.message);
        const temporary_directory directory;
        const process_result result =
            run_process(DISLOCORR_BINARY, "dislocorr", c.arguments, directory.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_TRUE(fs::is_empty(directory.path()));
    }
    const temporary_directory directory;
    write_file_bytes(directory.path() / "c", "10 20 1\n30 40 -1\n10.01 20.02 1\n");
    const process_result fine =
        run_process(DISLOCORR_BINARY, "dislocorr",
                    {"--window", "0.2", "1000", "1000", "100000", "100000", "c"}, directory.path());
    EXPECT_EQ(fine.status, 0) << fine.err;
    const double_matrix kept = read_double_matrix_or_throw(
        (directory.path() / "pp00").c_str(), output_mode::indexed_blocks_with_closing_zeros);
    EXPECT_EQ(kept.size(), 41u);
}

}  // namespace
}  // namespace dislocorr
