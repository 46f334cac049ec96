// The whole run gives the same bytes for every thread count: standard output, standard error,
// their interleaving on one pipe, the status and all six result files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.hpp"

namespace dislocorr {
namespace {

namespace fs = std::filesystem;
using testing_support::first_difference;
using testing_support::process_result;
using testing_support::read_file_bytes;
using testing_support::run_process;
using testing_support::spawn_and_wait;
using testing_support::spawn_outcome;
using testing_support::temporary_directory;
using testing_support::write_file_bytes;

const char* const result_files[] = {"pp00",        "mm00",        "pm00",
                                    "pp_simmet00", "mm_simmet00", "pm_simmet00"};

// Seeded uniform records "x y b" in a 1 x 1 box, b alternating +1 and -1, with an origin record
// (which writes a warning on standard error) in the middle when asked.
std::string random_records(std::mt19937_64& engine, int count, bool with_origin) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string text;
    char line[64];
    for (int k = 0; k < count; ++k) {
        if (with_origin && k == count / 2) text += "0 0 1\n";
        std::snprintf(line, sizeof line, "%.10g %.10g %d\n", unit(engine), unit(engine),
                      k % 2 == 0 ? 1 : -1);
        text += line;
    }
    return text;
}

struct run_record {
    process_result streams;
    std::vector<std::string> files;
};

run_record run_in_fresh_directory(const fs::path& root, const std::string& name,
                                  const std::vector<std::string>& arguments) {
    const fs::path directory = root / name;
    fs::create_directory(directory);
    run_record record{run_process(DISLOCORR_BINARY, "dislocorr", arguments, directory), {}};
    for (const char* file : result_files) {
        record.files.push_back(fs::exists(directory / file) ? read_file_bytes(directory / file)
                                                            : "(missing)");
    }
    return record;
}

TEST(ThreadCount, EveryThreadCountGivesTheBytesOfOneThread) {
    const std::uint64_t seed = 31337;
    std::mt19937_64 engine(seed);
    temporary_directory root;
    const fs::path inputs = root.path() / "inputs";
    fs::create_directory(inputs);
    // Small files, one with an origin record, one that stops at a word, an empty one, and one
    // large enough to be split into blocks of rows counted by several workers.
    write_file_bytes(inputs / "small1.txt", random_records(engine, 40, false));
    write_file_bytes(inputs / "origin.txt", random_records(engine, 31, true));
    write_file_bytes(inputs / "word.txt", random_records(engine, 12, false) + "header 1 2\n");
    write_file_bytes(inputs / "empty.txt", "");
    write_file_bytes(inputs / "large.txt", random_records(engine, 2500, true));
    for (int k = 0; k < 12; ++k) {
        write_file_bytes(inputs / ("many" + std::to_string(k) + ".txt"),
                         random_records(engine, 5 + 7 * k, k % 5 == 0));
    }
    std::vector<std::string> files = {"../inputs/small1.txt", "../inputs/missing.txt",
                                      "../inputs/origin.txt", "../inputs/large.txt",
                                      "../inputs/word.txt",   "../inputs/empty.txt",
                                      "../inputs/large.txt"};
    for (int k = 0; k < 12; ++k) files.emplace_back("../inputs/many" + std::to_string(k) + ".txt");
    files.emplace_back("../inputs/missing.txt");

    const auto arguments_with = [&](const std::vector<std::string>& options) {
        std::vector<std::string> arguments = options;
        // Enough columns that the result files are formatted in several ranges on many threads.
        for (const char* geometry : {"1", "1", "9", "40"}) arguments.emplace_back(geometry);
        arguments.insert(arguments.end(), files.begin(), files.end());
        return arguments;
    };
    const run_record one =
        run_in_fresh_directory(root.path(), "one", arguments_with({"--threads", "1"}));
    ASSERT_EQ(one.streams.status, 0) << one.streams.err;
    ASSERT_NE(one.streams.err.find("unable to open ../inputs/missing.txt"), std::string::npos);
    ASSERT_NE(one.streams.err.find("Dislocation in the origin!"), std::string::npos);

    const std::vector<std::vector<std::string>> variants = {
        {"--threads", "2"}, {"--threads", "3"}, {"--threads=7"}, {"--threads=13"}, {}};
    for (const std::vector<std::string>& options : variants) {
        const std::string name = options.empty() ? "default" : options.back();
        SCOPED_TRACE("seed " + std::to_string(seed) + ", threads " + name);
        const run_record many =
            run_in_fresh_directory(root.path(), "run" + name, arguments_with(options));
        EXPECT_EQ(many.streams.status, one.streams.status);
        EXPECT_TRUE(many.streams.out == one.streams.out)
            << "stdout: " << first_difference(one.streams.out, many.streams.out);
        EXPECT_TRUE(many.streams.err == one.streams.err)
            << "stderr: " << first_difference(one.streams.err, many.streams.err);
        EXPECT_TRUE(many.streams.merged == one.streams.merged)
            << "merged: " << first_difference(one.streams.merged, many.streams.merged);
        for (std::size_t k = 0; k < one.files.size(); ++k) {
            EXPECT_TRUE(many.files[k] == one.files[k])
                << result_files[k] << ": " << first_difference(one.files[k], many.files[k]);
        }
    }
}

// Feeds a FIFO once per opening by a reader, waiting for one with non-blocking opens until stop
// is set: the first batch, then, once the run has reported the file before the second naming
// (so the first reader has closed the FIFO), the second batch.
void feed_fifo(const fs::path& fifo, const std::string (&batches)[2], const fs::path& out_file,
               const std::string& reported, const std::atomic<bool>& stop) {
    const auto write_batch = [&](const std::string& batch) {
        int fd = -1;
        while (fd < 0 && !stop) {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd < 0) return;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        for (std::size_t written = 0; written < batch.size();) {
            const ssize_t n = write(fd, batch.data() + written, batch.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        close(fd);
    };
    write_batch(batches[0]);
    while (!stop && read_file_bytes(out_file).find(reported) == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    write_batch(batches[1]);
}

// Regular files are read by the workers, side by side; anything else is read in file order, as
// the single-threaded loop reads it. A FIFO named twice among regular files (each opening gets
// the next batch its writer sends) and a device give every thread count the same bytes; read
// out of order, both namings would share the first batch.
TEST(ThreadCount, PipesAndDevicesAmongRegularFilesGiveTheBytesOfOneThread) {
    const std::uint64_t seed = 4242;
    std::mt19937_64 engine(seed);
    temporary_directory root;
    const fs::path inputs = root.path() / "inputs";
    fs::create_directory(inputs);
    write_file_bytes(inputs / "before.txt", random_records(engine, 300, false));
    write_file_bytes(inputs / "after.txt", random_records(engine, 45, true));
    // The first batch is longer than a pipe holds, padded with records of b = 0 (no dislocation),
    // so that it takes the writer many turns: a second reader that opened the FIFO meanwhile
    // would take part of it.
    std::string padding;
    for (int k = 0; k < 40000; ++k) padding += "0.25 0.5 0\n";
    const std::string batches[2] = {
        random_records(engine, 40, true) + padding + random_records(engine, 40, false),
        random_records(engine, 33, false)};
    const fs::path fifo = inputs / "piped";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const std::vector<std::string> arguments = {"1",
                                                "1",
                                                "8",
                                                "8",
                                                "../inputs/before.txt",
                                                "../inputs/piped",
                                                "/dev/null",
                                                "../inputs/piped",
                                                "../inputs/after.txt"};

    const auto run_with_threads = [&](const std::string& threads) {
        const fs::path directory = root.path() / ("threads" + threads);
        fs::create_directory(directory);
        std::vector<std::string> with_threads = {"--threads", threads};
        with_threads.insert(with_threads.end(), arguments.begin(), arguments.end());
        std::atomic<bool> stop{false};
        std::thread feeder(
            [&] { feed_fifo(fifo, batches, directory / "out", "Processing file (3 of", stop); });
        const spawn_outcome outcome =
            spawn_and_wait({DISLOCORR_BINARY, "dislocorr", with_threads, directory, "",
                            directory / "out", directory / "err"});
        stop = true;
        feeder.join();
        run_record record{{outcome.status, read_file_bytes(directory / "out"),
                           read_file_bytes(directory / "err"), ""},
                          {}};
        for (const char* file : result_files) {
            record.files.push_back(fs::exists(directory / file) ? read_file_bytes(directory / file)
                                                                : "(missing)");
        }
        return record;
    };
    const run_record one = run_with_threads("1");
    ASSERT_EQ(one.streams.status, 0) << one.streams.err;
    // Both batches arrived, one per naming.
    ASSERT_NE(one.streams.out.find("Osszes: 80\n"), std::string::npos) << one.streams.out;
    ASSERT_NE(one.streams.out.find("Osszes: 33\n"), std::string::npos) << one.streams.out;
    for (const std::string threads : {"2", "7"}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", threads " + threads);
        const run_record many = run_with_threads(threads);
        EXPECT_EQ(many.streams.status, one.streams.status);
        EXPECT_TRUE(many.streams.out == one.streams.out)
            << "stdout: " << first_difference(one.streams.out, many.streams.out);
        EXPECT_TRUE(many.streams.err == one.streams.err)
            << "stderr: " << first_difference(one.streams.err, many.streams.err);
        for (std::size_t k = 0; k < one.files.size(); ++k) {
            EXPECT_TRUE(many.files[k] == one.files[k])
                << result_files[k] << ": " << first_difference(one.files[k], many.files[k]);
        }
    }
}

// Every file the run leaves in its directory, by name.
std::map<std::string, std::string> files_left(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        files[entry.path().filename().string()] = read_file_bytes(entry.path());
    }
    return files;
}

TEST(ThreadCount, ErrorFilesProfilesAndTheirSummaryLinesAreTheBytesOfOneThread) {
    const std::uint64_t seed = 8128;
    std::mt19937_64 engine(seed);
    temporary_directory root;
    const fs::path inputs = root.path() / "inputs";
    fs::create_directory(inputs);
    // Many small files (the statistics then run on lanes far behind the reports), one large file
    // counted in blocks, and a file of plus entries only, which has no pm or mm estimate.
    std::vector<std::string> arguments = {"--errors", "--profiles", "--ring", "0.02,0.3,7",
                                          "1",        "1",          "11",     "14"};
    for (int k = 0; k < 40; ++k) {
        std::string name = std::to_string(k);
        name.insert(name.begin(), 'f');
        name += ".txt";
        write_file_bytes(inputs / name, random_records(engine, 6 + 5 * (k % 9), k % 7 == 0));
        arguments.push_back("../inputs/" + name);
    }
    write_file_bytes(inputs / "large.txt", random_records(engine, 2500, false));
    write_file_bytes(inputs / "plus.txt", "0.1 0.2 1\n0.4 0.8 1\n0.7 0.3 2\n");
    arguments.insert(arguments.begin() + 12, "../inputs/large.txt");
    arguments.emplace_back("../inputs/plus.txt");

    std::map<std::string, std::map<std::string, std::string>> files;
    std::map<std::string, process_result> streams;
    for (const char* threads : {"1", "2", "5", "16"}) {
        std::vector<std::string> with_threads = arguments;
        with_threads.insert(with_threads.begin(), {"--threads", threads});
        // Built piece by piece: GCC 12 warns falsely (-Wrestrict) about "..." + std::string.
        fs::path directory = root.path() / "threads";
        directory += threads;
        fs::create_directory(directory);
        streams[threads] = run_process(DISLOCORR_BINARY, "dislocorr", with_threads, directory);
        files[threads] = files_left(directory);
    }
    ASSERT_EQ(0, streams["1"].status) << streams["1"].err;
    // 6 maps, 6 error files and 24 profiles.
    ASSERT_EQ(36u, files["1"].size());
    ASSERT_NE(std::string::npos, streams["1"].out.find("Standard errors of the integrals:\n"));
    for (const char* threads : {"2", "5", "16"}) {
        SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + ", threads " + threads);
        EXPECT_TRUE(streams[threads].merged == streams["1"].merged)
            << first_difference(streams["1"].merged, streams[threads].merged);
        for (const auto& [name, bytes] : files["1"]) {
            EXPECT_TRUE(files[threads][name] == bytes)
                << name << ": " << first_difference(bytes, files[threads][name]);
        }
    }
}

// On meshes whose statistics take the files of few pairs from their touched cells (files of both
// sizes and one of plus entries only, with some warnings), every thread count gives the single
// thread's bytes, and so does the single thread that keeps a series of the files. After a first
// file of many plus and two minus entries, the threads feed every file whole into cell ranges
// while one thread takes the pm and mm maps from the touched cells.
TEST(ThreadCount, StatisticsOfFilesOfFewPairsAreTheBytesOfEveryFileWhole) {
    const std::uint64_t seed = 4099;
    std::mt19937_64 engine(seed);
    temporary_directory root;
    const fs::path inputs = root.path() / "inputs";
    fs::create_directory(inputs);
    std::vector<std::string> names;
    for (int k = 0; k < 30; ++k) {
        std::string name = std::to_string(k);
        name.insert(name.begin(), 'f');
        name += ".txt";
        const int records = k % 10 == 4 ? 400 : 8 + 5 * (k % 7);
        write_file_bytes(inputs / name, random_records(engine, records, k % 9 == 2));
        names.push_back("../inputs/" + name);
    }
    write_file_bytes(inputs / "plus.txt", "0.1 0.2 1\n0.4 0.8 1\n0.7 0.3 2\n");
    names.insert(names.begin() + 17, "../inputs/plus.txt");
    std::string dense = random_records(engine, 300, false);
    for (std::size_t at = 0; (at = dense.find(" -1\n", at)) != std::string::npos;) {
        dense.replace(at, 4, " 1\n");
    }
    dense += "0.31 0.62 -1\n0.77 0.15 -1\n";
    write_file_bytes(inputs / "dense.txt", dense);
    struct mesh_case {
        const char* name;
        const char* N_x;
        const char* N_y;
        bool dense_first;
    };
    for (const mesh_case& mesh : {mesh_case{"sparse first", "200", "151", false},
                                  mesh_case{"dense first", "257", "257", true}}) {
        std::vector<std::string> arguments = {"--errors", "--profiles", "1",
                                              "1",        mesh.N_x,     mesh.N_y};
        if (mesh.dense_first) arguments.emplace_back("../inputs/dense.txt");
        arguments.insert(arguments.end(), names.begin(), names.end());
        std::map<std::string, std::map<std::string, std::string>> files;
        std::map<std::string, process_result> streams;
        for (const char* threads : {"1", "3", "16", "series"}) {
            std::vector<std::string> with_threads = arguments;
            const bool series = std::string(threads) == "series";
            with_threads.insert(with_threads.begin(), {"--threads", series ? "1" : threads});
            if (series) with_threads.insert(with_threads.begin(), {"--series", "series.txt"});
            fs::path directory = root.path() / (std::string(mesh.name) + " " + threads);
            fs::create_directory(directory);
            streams[threads] = run_process(DISLOCORR_BINARY, "dislocorr", with_threads, directory);
            files[threads] = files_left(directory);
            files[threads].erase("series.txt");
        }
        ASSERT_EQ(0, streams["1"].status) << streams["1"].err;
        ASSERT_EQ(36u, files["1"].size());
        for (const char* threads : {"3", "16", "series"}) {
            SCOPED_TRACE(std::string(mesh.name) + ", seed " + std::to_string(seed) + ", threads " +
                         threads);
            if (std::string(threads) != "series") {
                EXPECT_TRUE(streams[threads].merged == streams["1"].merged)
                    << first_difference(streams["1"].merged, streams[threads].merged);
            }
            ASSERT_EQ(files[threads].size(), files["1"].size());
            for (const auto& [name, bytes] : files["1"]) {
                EXPECT_TRUE(files[threads][name] == bytes)
                    << name << ": " << first_difference(bytes, files[threads][name]);
            }
        }
    }
}

// Hundreds of small files claimed by the workers one by one, far ahead of the reports: files
// that cannot be opened, that hold no record, that warn of an origin record, and devices among
// them, which are loaded in file order while the regular files around them are not. Every
// warning stands after the line of its own file, the summary counts the files left out, and
// every stream and file is the single thread's, with the read-ahead both long (a coarse mesh)
// and a few files a worker (a fine one).
TEST(ThreadCount, ManySmallFilesWithWarningsAndLeftOutFilesGiveTheBytesOfOneThread) {
    const std::uint64_t seed = 60221;
    std::mt19937_64 engine(seed);
    temporary_directory root;
    const fs::path inputs = root.path() / "inputs";
    fs::create_directory(inputs);
    std::vector<std::string> names;
    for (int k = 0; k < 400; ++k) {
        // Built piece by piece: GCC 12 warns falsely (-Wrestrict) about "..." + std::string.
        std::string file = std::to_string(k);
        file.insert(file.begin(), 's');
        file += ".txt";
        if (k % 37 == 5) {
            names.emplace_back("/dev/null");
        } else if (k % 23 == 7) {
            names.push_back("../inputs/missing-" + file);
            continue;
        } else if (k % 29 == 3) {
            write_file_bytes(inputs / file, "word 1 2\n");
        } else {
            write_file_bytes(inputs / file, random_records(engine, 3 + k % 17, k % 13 == 0));
        }
        names.push_back("../inputs/" + file);
    }
    const fs::path list = inputs / "list";
    std::string listed;
    for (const std::string& name : names) listed += name + "\n";
    write_file_bytes(list, listed);

    for (const char* mesh : {"12", "700"}) {
        std::map<std::string, run_record> runs;
        for (const char* threads : {"1", "4", "15"}) {
            const std::vector<std::string> arguments = {
                "--threads", threads, "--files-from", "../inputs/list", "1", "1", mesh, mesh};
            runs[threads] = run_in_fresh_directory(
                root.path(), std::string("mesh") + mesh + "-threads" + threads, arguments);
        }
        const run_record& one = runs["1"];
        ASSERT_EQ(one.streams.status, 0) << one.streams.err;
        ASSERT_NE(one.streams.out.find("Files left out:"), std::string::npos) << one.streams.out;
        ASSERT_NE(one.streams.err.find("Dislocation in the origin!"), std::string::npos);
        ASSERT_NE(one.streams.err.find("/dev/null: no record could be read"), std::string::npos);
        for (const char* threads : {"4", "15"}) {
            SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + ", mesh " + mesh +
                         ", threads " + threads);
            const run_record& many = runs[threads];
            EXPECT_EQ(many.streams.status, one.streams.status);
            EXPECT_TRUE(many.streams.out == one.streams.out)
                << "stdout: " << first_difference(one.streams.out, many.streams.out);
            EXPECT_TRUE(many.streams.err == one.streams.err)
                << "stderr: " << first_difference(one.streams.err, many.streams.err);
            EXPECT_TRUE(many.streams.merged == one.streams.merged)
                << "merged: " << first_difference(one.streams.merged, many.streams.merged);
            for (std::size_t k = 0; k < one.files.size(); ++k) {
                EXPECT_TRUE(many.files[k] == one.files[k])
                    << result_files[k] << ": " << first_difference(one.files[k], many.files[k]);
            }
        }
    }
}

}  // namespace
}  // namespace dislocorr
