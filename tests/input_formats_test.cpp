// Snapshot files as simulation campaigns leave them, run end to end: compressed, with comment
// lines, in another column layout, damaged, expanding beyond memory, and with unwrapped
// coordinates. The compressed files are made by the gzip and zstd programs, as a user makes them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "matrixio/matrixio.hpp"
#include "process_runner.hpp"

namespace dislocorr {
namespace {

namespace fs = std::filesystem;
using testing_support::first_difference;
using testing_support::process_result;
using testing_support::read_file_bytes;
using testing_support::run_process;
using testing_support::temporary_directory;
using testing_support::write_file_bytes;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool under_address_sanitizer = true;
#else
constexpr bool under_address_sanitizer = false;
#endif
#else
constexpr bool under_address_sanitizer = false;
#endif

#ifdef DISLOCORR_WITH_ZLIB
constexpr bool reads_gzip = true;
#else
constexpr bool reads_gzip = false;
#endif
#ifdef DISLOCORR_WITH_ZSTD
constexpr bool reads_zstd = true;
#else
constexpr bool reads_zstd = false;
#endif

const char* const result_files[] = {"pp00",        "mm00",        "pm00",
                                    "pp_simmet00", "mm_simmet00", "pm_simmet00"};

// A box whose lengths are no powers of two, so that shifted positions round.
const std::vector<std::string> geometry = {"3.7", "2.9", "16", "12"};

// Runs a shell command in directory; returns its exit status.
int shell(const std::string& command, const fs::path& directory) {
    return testing_support::spawn_and_wait(
               {"/bin/sh", "sh", {"-c", command}, directory, "", "/dev/null", ""})
        .status;
}

bool have_programs(const fs::path& directory) {
    return shell("command -v gzip && command -v zstd && command -v awk", directory) == 0;
}

// conf.txt in directory: a seeded snapshot of the given number of dislocations in the box.
void make_snapshot(const fs::path& directory, int dislocations) {
    const process_result made = run_process(
        DISLOCORR_MAKE_CONFIGURATIONS, "make-configurations",
        {"--out", directory.string(), "--files", "1", "--dislocations",
         std::to_string(dislocations), "--lx", geometry[0], "--ly", geometry[1], "--seed", "11"},
        directory);
    ASSERT_EQ(0, made.status) << made.err;
    fs::rename(directory / "conf0001.txt", directory / "conf.txt");
}

// Alike in type by their meaning: the options and the geometry words of one command line.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::vector<std::string> with_geometry(const std::vector<std::string>& options,
                                       const std::vector<std::string>& files) {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), geometry.begin(), geometry.end());
    arguments.insert(arguments.end(), files.begin(), files.end());
    return arguments;
}

// The run's standard output and its six result files, in one text.
std::string outputs_of(const process_result& run, const fs::path& directory) {
    std::string outputs = run.out;
    for (const char* file : result_files) {
        outputs += std::string("== ") + file + "\n" + read_file_bytes(directory / file);
    }
    return outputs;
}

// The same snapshot stored in every way a campaign stores it gives the bytes of the plain file.
TEST(InputFormats, SameSnapshotInEveryFormGivesTheSameResults) {
    const temporary_directory work;
    if (!have_programs(work.path())) GTEST_SKIP() << "gzip, zstd or awk is not installed";
    make_snapshot(work.path(), 300);
    const process_result plain =
        run_process(DISLOCORR_BINARY, "dislocorr", with_geometry({}, {"conf.txt"}), work.path());
    ASSERT_EQ(0, plain.status) << plain.err;
    const std::string expected = outputs_of(plain, work.path());

    struct form_case {
        const char* name;
        const char* make;  // a shell command that writes the file named in `file`
        const char* file;
        std::vector<std::string> options;
        bool compressed_gzip = false;
        bool compressed_zstd = false;
    };
    const form_case cases[] = {
        {"gzip", "gzip -c conf.txt > f.gz", "f.gz", {}, true},
        {"gzip, two members as zcat reads them",
         "{ head -n 120 conf.txt | gzip -c; tail -n +121 conf.txt | gzip -9 -c; } > f.gz",
         "f.gz",
         {},
         true},
        {"gzip under a plain name", "gzip -c conf.txt > f.txt", "f.txt", {}, true},
        {"zstd", "zstd -q -c conf.txt > f.zst", "f.zst", {}, false, true},
        {"zstd, two frames",
         "{ head -n 7 conf.txt | zstd -q -c; tail -n +8 conf.txt | zstd -q -19 -c; } > f.zst",
         "f.zst",
         {},
         false,
         true},
        {"comment lines",
         "{ echo '# step 1000'; echo '  # x y b'; cat conf.txt; } > f.txt",
         "f.txt",
         {}},
        {"id type x y b with --columns 3,4,5",
         "awk '{ print NR, 1, $1, $2, $3 }' conf.txt > f.txt",
         "f.txt",
         {"--columns", "3,4,5"}},
        {"all of it at once",
         "{ echo '# id type x y b'; awk '{ print NR, 1, $1, $2, $3 }' conf.txt; } | zstd -q -c "
         "> f",
         "f",
         {"--columns=3,4,5"},
         false,
         true},
    };
    for (const form_case& c : cases) {
        SCOPED_TRACE(c.name);
        const temporary_directory run;
        fs::copy_file(work.path() / "conf.txt", run.path() / "conf.txt");
        ASSERT_EQ(0, shell(c.make, run.path()));
        const process_result result = run_process(DISLOCORR_BINARY, "dislocorr",
                                                  with_geometry(c.options, {c.file}), run.path());
        if ((c.compressed_gzip && !reads_gzip) || (c.compressed_zstd && !reads_zstd)) {
            // The file is skipped, so the run has no valid file at all.
            EXPECT_EQ(1, result.status);
            EXPECT_NE(result.err.find("which this build cannot read; the file is skipped"),
                      std::string::npos)
                << result.err;
            continue;
        }
        EXPECT_EQ(0, result.status);
        EXPECT_EQ("", result.err);
        const std::string outputs = outputs_of(result, run.path());
        EXPECT_TRUE(outputs == expected) << first_difference(expected, outputs);
    }
}

// A damaged compressed file keeps the whole lines before the damage: its results are those of a
// plain file of these lines, and its warning names the file, the line and the problem.
TEST(InputFormats, DamagedCompressedFilesKeepTheLinesBeforeTheDamage) {
    const temporary_directory work;
    if (!have_programs(work.path())) GTEST_SKIP() << "gzip, zstd or awk is not installed";
    make_snapshot(work.path(), 400);
    struct damage_case {
        const char* name;
        const char* make;
        bool gzip;
        std::string problem;  // after "reading stopped at line N: "; empty: the whole text kept
        std::string other_warning;
    };
    const damage_case cases[] = {
        {"gzip cut inside its stream",
         "gzip -c conf.txt > full.gz && head -c $(( $(wc -c < full.gz) * 2 / 3 )) full.gz > f",
         true, "gzip data cut off", ""},
        {"zstd cut inside its second frame",
         "{ head -n 150 conf.txt | zstd -q -c; tail -n +151 conf.txt | zstd -q -c; } > full.zst"
         " && head -c $(( $(wc -c < full.zst) - 100 )) full.zst > f",
         false, "zstd data cut off", ""},
        {"zstd frame followed by other data", "{ zstd -q -c conf.txt; echo 1 2 3; } > f", false, "",
         "dislocorr warning: f: data after the end of the zstd data ignored\n"},
        {"gzip member followed by other data", "{ gzip -c conf.txt; echo 1 2 3; } > f", true, "",
         "dislocorr warning: f: data after the end of the gzip data ignored\n"},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.name);
        const temporary_directory run;
        fs::copy_file(work.path() / "conf.txt", run.path() / "conf.txt");
        ASSERT_EQ(0, shell(c.make, run.path()));
        const process_result damaged =
            run_process(DISLOCORR_BINARY, "dislocorr", with_geometry({}, {"f"}), run.path());
        if (!(c.gzip ? reads_gzip : reads_zstd)) {
            EXPECT_EQ(1, damaged.status);
            continue;
        }
        EXPECT_EQ(0, damaged.status);

        // The lines kept, as a plain file.
        std::size_t kept_lines = 400;
        if (!c.problem.empty()) {
            const std::string before = "dislocorr warning: f: reading stopped at line ";
            const std::string after = ": " + c.problem + "\n";
            const std::string& err = damaged.err;
            ASSERT_TRUE(err.size() > before.size() + after.size() && err.starts_with(before) &&
                        err.ends_with(after))
                << err;
            const std::string line =
                err.substr(before.size(), err.size() - before.size() - after.size());
            ASSERT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << err;
            kept_lines = std::stoul(line) - 1;
            ASSERT_GT(kept_lines, 0u) << "nothing decoded before the damage";
            ASSERT_LT(kept_lines, 400u) << "nothing lost to the damage";
        } else {
            EXPECT_EQ(c.other_warning, damaged.err);
        }
        const std::string damaged_outputs = outputs_of(damaged, run.path());
        ASSERT_EQ(0, shell("head -n " + std::to_string(kept_lines) + " conf.txt > f", run.path()));
        const process_result kept =
            run_process(DISLOCORR_BINARY, "dislocorr", with_geometry({}, {"f"}), run.path());
        ASSERT_EQ(0, kept.status) << kept.err;
        const std::string kept_outputs = outputs_of(kept, run.path());
        EXPECT_TRUE(damaged_outputs == kept_outputs)
            << first_difference(kept_outputs, damaged_outputs);
    }
}

// A few kilobytes that expand to gigabytes end the run with the out-of-memory error when that
// file's turn comes, as any allocation that fails does.
TEST(InputFormats, DecompressionBombEndsWithTheOutOfMemoryError) {
    if (under_address_sanitizer) {
        GTEST_SKIP() << "the sanitizer reserves more address space than the memory limit allows";
    }
    const temporary_directory work;
    if (!have_programs(work.path())) GTEST_SKIP() << "gzip, zstd or awk is not installed";
    write_file_bytes(work.path() / "first.txt", "1 1 1\n2 2 -1\n");
    struct bomb_case {
        const char* name;
        const char* make;  // 32 times 64 MiB of zero bytes
        bool readable;
    };
    const bomb_case cases[] = {
        {"gzip members",
         "head -c 64M /dev/zero | gzip -9 -c > one && for i in $(seq 32); do cat one; done > bomb",
         reads_gzip},
        {"zstd frames",
         "head -c 64M /dev/zero | zstd -q -c > one && for i in $(seq 32); do cat one; done > bomb",
         reads_zstd},
    };
    for (const bomb_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.readable) continue;
        ASSERT_EQ(0, shell(c.make, work.path()));
        ASSERT_LT(fs::file_size(work.path() / "bomb"), std::uintmax_t{1} << 21);
        // 1 GiB of address space, half the expanded size.
        const std::string limited = "ulimit -v 1048576 && exec " + std::string(DISLOCORR_BINARY) +
                                    " 10 10 4 4 first.txt bomb";
        const testing_support::spawn_outcome run =
            testing_support::spawn_and_wait({"/bin/sh",
                                             "dislocorr",
                                             {"-c", limited},
                                             work.path(),
                                             "",
                                             work.path() / "out",
                                             work.path() / "err"});
        EXPECT_EQ(1, run.status);
        const std::string err = read_file_bytes(work.path() / "err");
        const std::string error_line = " error: out of memory\n";
        EXPECT_TRUE(err.size() >= error_line.size() &&
                    err.compare(err.size() - error_line.size(), error_line.size(), error_line) == 0)
            << err;
        // The first file is complete; the bomb's turn ends before its progress text.
        const std::string out = read_file_bytes(work.path() / "out");
        const std::string first_done = "Osszes: 2\n done\n";
        EXPECT_TRUE(out.size() >= first_done.size() &&
                    out.compare(out.size() - first_done.size(), first_done.size(), first_done) == 0)
            << out;
        fs::remove(work.path() / "bomb");
    }
}

// Pair counts of one kind, recovered from a result file of a one-file run: each cell holds
// count * cells / (n_a * n_b) - 1, written with six significant digits.
std::vector<std::vector<long>> pair_counts(const fs::path& file, double normaliser) {
    const double_matrix map =
        read_double_matrix_from_file(file.c_str(), output_mode::indexed_blocks_with_closing_zeros);
    const double cells = static_cast<double>(map.size() * map.front().size());
    std::vector<std::vector<long>> counts(map.size(), std::vector<long>(map.front().size()));
    for (std::size_t ix = 0; ix < map.size(); ++ix) {
        for (std::size_t iy = 0; iy < map[ix].size(); ++iy) {
            counts[ix][iy] = std::lround((map[ix][iy] + 1.0) * normaliser / cells);
        }
    }
    return counts;
}

// Whether every pair of `moved` can lie at most one cell (along each axis, periodically) from
// where it lies in `original`: the counts agree in total, and no cell holds more pairs than the
// cells around it held before, either way.
bool within_one_cell_per_pair(const std::vector<std::vector<long>>& original,
                              const std::vector<std::vector<long>>& moved) {
    const long n_x = static_cast<long>(original.size());
    const long n_y = static_cast<long>(original.front().size());
    const auto around = [&](const std::vector<std::vector<long>>& counts, long ix, long iy) {
        long sum = 0;
        for (long dx = -1; dx <= 1; ++dx) {
            for (long dy = -1; dy <= 1; ++dy)
                sum += counts[(ix + dx + n_x) % n_x][(iy + dy + n_y) % n_y];
        }
        return sum;
    };
    long total_original = 0;
    long total_moved = 0;
    for (long ix = 0; ix < n_x; ++ix) {
        for (long iy = 0; iy < n_y; ++iy) {
            total_original += original[ix][iy];
            total_moved += moved[ix][iy];
            if (moved[ix][iy] > around(original, ix, iy)) return false;
            if (original[ix][iy] > around(moved, ix, iy)) return false;
        }
    }
    return total_original == total_moved;
}

// Codes that track displacements write positions outside the box. Without --wrap such a copy is
// flagged (and its maps are wrong); with --wrap it gives the maps of the wrapped original, up to
// the pairs whose separation lies on a cell boundary, which may move by one cell.
TEST(InputFormats, WrapOnAnUnwrappedCopyGivesTheOriginalMaps) {
    const temporary_directory work;
    if (!have_programs(work.path())) GTEST_SKIP() << "gzip, zstd or awk is not installed";
    make_snapshot(work.path(), 400);
    // Half the dislocations shifted by one box length, along x, y or both, either way.
    ASSERT_EQ(0, shell("awk '{ x = $1; y = $2; k = NR % 4;"
                       " if (k == 1) x += 3.7; if (k == 2) y -= 2.9;"
                       " if (k == 3) { x -= 3.7; y += 2.9 }"
                       " printf \"%.17g %.17g %s\\n\", x, y, $3 }' conf.txt > unwrapped.txt",
                       work.path()));

    struct run_case {
        const char* name;
        std::vector<std::string> options;
        const char* file;
        bool flagged;
        bool within_one_cell;
    };
    const run_case cases[] = {
        {"the original", {}, "conf.txt", false, true},
        {"the unwrapped copy", {}, "unwrapped.txt", true, false},
        {"the unwrapped copy with --wrap", {"--wrap"}, "unwrapped.txt", false, true},
    };
    std::vector<std::vector<std::vector<long>>> original;
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.name);
        const process_result run = run_process(DISLOCORR_BINARY, "dislocorr",
                                               with_geometry(c.options, {c.file}), work.path());
        ASSERT_EQ(0, run.status) << run.err;
        EXPECT_EQ(c.flagged,
                  run.err.find(std::string(c.file) + ": positions along x and y lie 1.5 box "
                                                     "lengths or more apart") != std::string::npos)
            << run.err;
        const std::size_t plus_at = run.out.find("Plus dl: ");
        const std::size_t minus_at = run.out.find("minus dl: ");
        ASSERT_TRUE(plus_at != std::string::npos && minus_at != std::string::npos) << run.out;
        const double n_plus = std::stod(run.out.substr(plus_at + 9));
        const double n_minus = std::stod(run.out.substr(minus_at + 10));
        const std::vector<std::vector<std::vector<long>>> counts = {
            pair_counts(work.path() / "pp00", n_plus * n_plus),
            pair_counts(work.path() / "pm00", n_plus * n_minus),
            pair_counts(work.path() / "mm00", n_minus * n_minus)};
        if (original.empty()) original = counts;
        bool within = true;
        for (std::size_t kind = 0; kind < counts.size(); ++kind) {
            within = within && within_one_cell_per_pair(original[kind], counts[kind]);
        }
        EXPECT_EQ(c.within_one_cell, within);
    }
}

}  // namespace
}  // namespace dislocorr
