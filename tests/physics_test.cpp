// Physics checks of whole runs on configurations from the seeded generator: the statistics of
// uniformly random positions, the peak of a dipole pattern and its mirror images, independence
// from the order of records, and the closed forms of the integrals. They catch wrong
// normalisation, binning or axis order that a byte-for-byte comparison with recorded output
// would only catch if the recording had been checked by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process_runner.hpp"

namespace dislocorr {
namespace {

namespace fs = std::filesystem;
using testing_support::process_result;
using testing_support::read_file_bytes;
using testing_support::run_process;
using testing_support::temporary_directory;
using testing_support::write_file_bytes;

using grid = std::vector<std::vector<double>>;  // [ix][iy]

const char* const result_files[] = {"pp00",        "mm00",        "pm00",
                                    "pp_simmet00", "mm_simmet00", "pm_simmet00"};

struct generator_options {
    int files;
    int dislocations;
    double lx;
    double ly;
    unsigned long long seed;
    std::string prefix = "conf";
};

// Runs make-configurations into directory; returns the file names it wrote, in order.
std::vector<fs::path> generate(const fs::path& directory, const generator_options& o) {
    const process_result made = run_process(
        DISLOCORR_MAKE_CONFIGURATIONS, "make-configurations",
        {"--out", directory.string(), "--files", std::to_string(o.files), "--dislocations",
         std::to_string(o.dislocations), "--lx", std::to_string(o.lx), "--ly", std::to_string(o.ly),
         "--seed", std::to_string(o.seed), "--prefix", o.prefix},
        directory);
    EXPECT_EQ(0, made.status) << made.err;
    std::vector<fs::path> names;
    for (int i = 1; i <= o.files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%04d.txt", i);
        names.push_back(directory / (o.prefix + name));
    }
    return names;
}

// Runs dislocorr in directory over files; expects a complete run.
process_result run_tool(const fs::path& directory, const std::vector<std::string>& geometry,
                        const std::vector<fs::path>& files) {
    std::vector<std::string> arguments = geometry;
    for (const fs::path& f : files) arguments.push_back(f.string());
    process_result result = run_process(DISLOCORR_BINARY, "dislocorr", arguments, directory);
    EXPECT_EQ(0, result.status) << result.err;
    return result;
}

// The N_x x N_y cells of a result file, without its closing row and column.
grid read_result_file(const fs::path& file, int N_x, int N_y) {
    grid cells(static_cast<std::size_t>(N_x), std::vector<double>(N_y, std::nan("")));
    std::istringstream lines(read_file_bytes(file));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        int ix = -1;
        int iy = -1;
        double value = 0.0;
        if (std::sscanf(line.c_str(), "%d\t%d\t%lf", &ix, &iy, &value) != 3) {
            ADD_FAILURE() << file << ": not a cell line: " << line;
            continue;
        }
        if (ix < N_x && iy < N_y) cells[ix][iy] = value;
    }
    return cells;
}

// The integral printed after "<name> integrálja:\t" in the summary.
// Alike in type by their meaning: the console text and the name of the integral looked up.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
double summary_integral(const std::string& out, const std::string& name) {
    const std::string label = "\t" + name + " integr\xC3\xA1lja:\t";
    const std::size_t at = out.find(label);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << name << " line in the summary";
        return std::nan("");
    }
    return std::strtod(out.c_str() + at + label.size(), nullptr);
}

TEST(Physics, UniformPositionsGiveFlatMapsAndErrorFilesWithinTheSpreadOfBatchMeans) {
    // Positions uniform in the box: every pm cell has expectation 0, every pp and mm cell
    // -1/n_plus (the normaliser n^2 against n(n-1) pairs). The standard error of a cell comes from
    // the spread of the means of independent batches of files, so no variance formula is assumed.
    // Each batch's run also writes its error files (--errors): their cells, the standard error of
    // a batch mean from the spread of its files, must agree with that spread of the batch means.
    const unsigned long long seed = 20260101;
    SCOPED_TRACE("generator seed " + std::to_string(seed));
    const int batches = 20;
    const int files_per_batch = 100;
    const int dislocations = 64;  // 32 plus, 32 minus in every file
    const int N_x = 4;
    const int N_y = 4;
    const temporary_directory data;
    const std::vector<fs::path> files =
        generate(data.path(), {batches * files_per_batch, dislocations, 1.0, 1.0, seed});

    struct kind {
        const char* file;
        const char* error_file;
        double expected;
        grid sum{};
        grid sum_of_squares{};
        double error_sum = 0.0;  // over the cells and batches
    };
    std::vector<kind> kinds = {
        {"pp00", "pp_err00", -1.0 / 32},         {"pm00", "pm_err00", 0.0},
        {"mm00", "mm_err00", -1.0 / 32},         {"pp_simmet00", "pp_simmet_err00", -1.0 / 32},
        {"pm_simmet00", "pm_simmet_err00", 0.0}, {"mm_simmet00", "mm_simmet_err00", -1.0 / 32}};
    for (kind& k : kinds) {
        k.sum = k.sum_of_squares = grid(N_x, std::vector<double>(N_y, 0.0));
    }
    for (int b = 0; b < batches; ++b) {
        const temporary_directory work;
        const std::vector<fs::path> batch(files.begin() + std::ptrdiff_t{b} * files_per_batch,
                                          files.begin() + std::ptrdiff_t{b + 1} * files_per_batch);
        run_tool(work.path(), {"--errors", "1", "1", std::to_string(N_x), std::to_string(N_y)},
                 batch);
        for (kind& k : kinds) {
            const grid mean = read_result_file(work.path() / k.file, N_x, N_y);
            const grid error = read_result_file(work.path() / k.error_file, N_x, N_y);
            for (int ix = 0; ix < N_x; ++ix) {
                for (int iy = 0; iy < N_y; ++iy) {
                    k.sum[ix][iy] += mean[ix][iy];
                    k.sum_of_squares[ix][iy] += mean[ix][iy] * mean[ix][iy];
                    k.error_sum += error[ix][iy];
                }
            }
        }
    }
    for (const kind& k : kinds) {
        double spread_sum = 0.0;
        for (int ix = 0; ix < N_x; ++ix) {
            for (int iy = 0; iy < N_y; ++iy) {
                const double mean = k.sum[ix][iy] / batches;
                const double variance =
                    (k.sum_of_squares[ix][iy] - batches * mean * mean) / (batches - 1);
                spread_sum += std::sqrt(variance);
                const double standard_error = std::sqrt(variance / batches);
                // Sanity of the estimate itself: 100 files of 32 x 32 pairs over 16 cells leave
                // a spread of a few hundredths per batch.
                EXPECT_GT(standard_error, 1e-4) << k.file << " cell " << ix << "," << iy;
                EXPECT_LT(std::fabs(mean - k.expected), 5.0 * standard_error)
                    << k.file << " cell " << ix << "," << iy << ": mean " << mean << ", expected "
                    << k.expected << ", standard error " << standard_error;
            }
        }
        // The mean over the cells of the batch means' spread has a relative uncertainty of about
        // 1 / sqrt(2 (batches - 1) cells), 4 % here; the error files' mean far less. An error
        // file that treated mirror cells as independent, or divided by V instead of sqrt(V),
        // misses by a factor of two or more.
        const double cells = static_cast<double>(N_x * N_y);
        const double spread = spread_sum / cells;
        const double error = k.error_sum / (cells * batches);
        EXPECT_NEAR(1.0, error / spread, 0.2)
            << k.error_file << ": mean error " << error << ", spread of batch means " << spread;
    }
}

// The cell (ix, iy) with the largest value.
std::pair<int, int> largest_cell(const grid& cells) {
    std::pair<int, int> best{0, 0};
    for (int ix = 0; ix < static_cast<int>(cells.size()); ++ix) {
        for (int iy = 0; iy < static_cast<int>(cells[ix].size()); ++iy) {
            if (cells[ix][iy] > cells[best.first][best.second]) best = {ix, iy};
        }
    }
    return best;
}

TEST(Physics, IdenticalDipolesPeakInTheCellOfTheirSeparation) {
    // Each plus at a generated position p and its minus at p + d. The box and the mesh differ
    // along x and y so that a swapped axis or a transposed map cannot pass.
    const unsigned long long seed = 7331;
    SCOPED_TRACE("generator seed " + std::to_string(seed));
    const double L_x = 2.0;
    const double L_y = 1.0;
    const int N_x = 10;
    const int N_y = 5;         // cells of 0.2 x 0.2
    const double d_x = 0.46;   // (0.46 + 1) / 0.2 = 7.3: cell 7
    const double d_y = -0.31;  // (-0.31 + 0.5) / 0.2 = 0.95: cell 1
    const temporary_directory data;
    const std::vector<fs::path> generated = generate(data.path(), {20, 64, L_x, L_y, seed});

    std::vector<fs::path> dipoles;
    for (const fs::path& file : generated) {
        std::istringstream records(read_file_bytes(file));
        std::string text;
        double x = 0.0;
        double y = 0.0;
        double b = 0.0;
        char line[128];
        while (records >> x >> y >> b) {
            if (b < 0) continue;  // only the plus positions are used
            std::snprintf(line, sizeof line, "%.17g %.17g 1\n%.17g %.17g -1\n", x, y,
                          std::fmod(x + d_x + L_x, L_x), std::fmod(y + d_y + L_y, L_y));
            text += line;
        }
        dipoles.emplace_back(file.string() + ".dipoles");
        write_file_bytes(dipoles.back(), text);
    }
    const temporary_directory work;
    run_tool(work.path(), {"2", "1", std::to_string(N_x), std::to_string(N_y)}, dipoles);

    const grid pm = read_result_file(work.path() / "pm00", N_x, N_y);
    EXPECT_EQ(std::make_pair(7, 1), largest_cell(pm));

    // The symmetrised map has the peak in the cell and its three mirror images, all of one value,
    // and every other cell well below it: about (C - 1) / n_plus / 4 = 0.38 against noise of a
    // few hundredths.
    const grid simmet = read_result_file(work.path() / "pm_simmet00", N_x, N_y);
    const std::set<std::pair<int, int>> mirrors = {{7, 1}, {3, 1}, {7, 4}, {3, 4}};
    const double peak = simmet[7][1];
    double highest_elsewhere = -1e300;
    for (int ix = 0; ix < N_x; ++ix) {
        for (int iy = 0; iy < N_y; ++iy) {
            if (mirrors.contains({ix, iy})) {
                EXPECT_NEAR(peak, simmet[ix][iy], 1e-5 * std::fabs(peak)) << ix << "," << iy;
            } else {
                highest_elsewhere = std::max(highest_elsewhere, simmet[ix][iy]);
            }
        }
    }
    EXPECT_GT(peak, highest_elsewhere + 0.15)
        << "peak " << peak << ", highest other cell " << highest_elsewhere;
}

TEST(Physics, DipolesPeakInTheDiagonalSectorsOfThePlusMinusAngularProfile) {
    // The generator's dipoles point along the diagonals: in twelve sectors of 30 degrees those
    // at 45, 135, 225 and 315 degrees are the middles of sectors 1, 4, 7 and 10. The ring holds
    // the dipole lengths (0.4 to 1.4 mean spacings of 1/16).
    const unsigned long long seed = 5;
    SCOPED_TRACE("generator seed " + std::to_string(seed));
    const temporary_directory data;
    const process_result made =
        run_process(DISLOCORR_MAKE_CONFIGURATIONS, "make-configurations",
                    {"--out", data.path().string(), "--files", "8", "--dislocations", "256",
                     "--seed", std::to_string(seed), "--pattern", "dipoles-walls"},
                    data.path());
    ASSERT_EQ(0, made.status) << made.err;
    std::vector<std::string> arguments = {"--errors", "--profiles", "--ring", "0.02,0.09,8",
                                          "1",        "1",          "64",     "64"};
    for (int i = 1; i <= 8; ++i)
        arguments.push_back((data.path() / ("conf000" + std::to_string(i) + ".txt")).string());
    const temporary_directory work;
    const process_result run = run_process(DISLOCORR_BINARY, "dislocorr", arguments, work.path());
    ASSERT_EQ(0, run.status) << run.err;

    std::istringstream lines(read_file_bytes(work.path() / "pm_angular00"));
    std::string header;
    std::getline(lines, header);
    EXPECT_EQ("# angle_deg\tmean\tstderr\tcells", header);
    std::vector<std::pair<double, int>> sectors;  // mean, sector
    double centre = 0.0;
    double mean = 0.0;
    double error = 0.0;
    int cells = 0;
    while (lines >> centre >> mean >> error >> cells) {
        sectors.emplace_back(mean, static_cast<int>(sectors.size()));
        EXPECT_GT(error, 0.0) << "sector " << centre;
    }
    ASSERT_EQ(8u, sectors.size());
    std::sort(sectors.rbegin(), sectors.rend());
    std::set<int> strongest;
    for (int k = 0; k < 4; ++k) strongest.insert(sectors[static_cast<std::size_t>(k)].second);
    // Eight sectors are centred on 0, 45, 90, ... degrees: the diagonals are sectors 1, 3, 5, 7.
    EXPECT_EQ((std::set<int>{1, 3, 5, 7}), strongest);
}

TEST(Physics, ShufflingTheRecordsLeavesEveryResultFileUnchanged) {
    // Pair counts are integers and every cell is computed from its own count, so the order of
    // the records cannot change a single byte of the results.
    const unsigned long long seed = 99;
    SCOPED_TRACE("generator and shuffle seed " + std::to_string(seed));
    const temporary_directory data;
    const fs::path original = generate(data.path(), {1, 300, 1.0, 1.0, seed})[0];
    // Records with several copies and one at the origin, among the generated ones.
    write_file_bytes(original,
                     read_file_bytes(original) + "0.5 0.5 2\n0.25 0.75 -3\n0 0 1\n0.1 0.9 2.5\n");

    std::vector<std::string> lines;
    std::istringstream text(read_file_bytes(original));
    for (std::string line; std::getline(text, line);) lines.push_back(line + "\n");
    std::mt19937_64 engine(seed);
    std::shuffle(lines.begin(), lines.end(), engine);
    std::string shuffled_text;
    for (const std::string& line : lines) shuffled_text += line;
    const fs::path shuffled = data.path() / "shuffled.txt";
    write_file_bytes(shuffled, shuffled_text);
    ASSERT_NE(read_file_bytes(original), shuffled_text);

    const std::vector<std::string> geometry = {"1", "1", "7", "6"};
    const temporary_directory in_order;
    const temporary_directory out_of_order;
    const process_result a = run_tool(in_order.path(), geometry, {original});
    const process_result b = run_tool(out_of_order.path(), geometry, {shuffled});
    EXPECT_EQ(a.out, b.out);
    for (const char* name : result_files) {
        EXPECT_TRUE(read_file_bytes(in_order.path() / name) ==
                    read_file_bytes(out_of_order.path() / name))
            << name << " depends on the order of the records";
    }
}

TEST(Physics, IntegralsMatchTheirClosedForms) {
    // Over files of different sizes: the pp integral is minus the mean of 1/n_plus, the mm
    // integral minus the mean of 1/n_minus (a file without minus entries counting 0), the pm
    // integral 0, and each symmetrised integral equals its plain one, all up to rounding.
    const temporary_directory data;
    std::vector<fs::path> files;
    double sum_inverse_plus = 0.0;
    double sum_inverse_minus = 0.0;
    const int sizes[] = {1, 2, 7, 10, 33};
    for (const int n : sizes) {
        // Built piece by piece: GCC 12 warns falsely (-Wrestrict) about "n" + std::string.
        std::string prefix = std::to_string(n);
        prefix.insert(prefix.begin(), 'n');
        prefix += '-';
        const generator_options options{3, n, 3.0, 2.0, 500u + static_cast<unsigned>(n), prefix};
        for (const fs::path& f : generate(data.path(), options)) files.push_back(f);
        const int n_plus = (n + 1) / 2;  // the generator alternates +1 and -1, starting with +1
        const int n_minus = n / 2;
        sum_inverse_plus += options.files * (1.0 / n_plus);
        sum_inverse_minus += options.files * (n_minus > 0 ? 1.0 / n_minus : 0.0);
    }
    const double file_count = static_cast<double>(files.size());
    const temporary_directory work;
    const process_result run = run_tool(work.path(), {"3", "2", "6", "5"}, files);

    struct expectation {
        const char* plain;
        const char* symmetrised;
        double value;
    };
    const expectation expected[] = {
        {"pp00", "pp_simmet0", -sum_inverse_plus / file_count},
        {"pm00", "pm_simmet0", 0.0},
        {"mm00", "mm_simmet0", -sum_inverse_minus / file_count},
    };
    for (const expectation& e : expected) {
        SCOPED_TRACE(e.plain);
        // Six significant digits are printed; a sum of 30 cells rounds far below that.
        const double tolerance = std::max(1e-5 * std::fabs(e.value), 1e-12);
        EXPECT_NEAR(e.value, summary_integral(run.out, e.plain), tolerance);
        EXPECT_NEAR(e.value, summary_integral(run.out, e.symmetrised), tolerance);
    }
}

}  // namespace
}  // namespace dislocorr
