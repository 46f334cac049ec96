// Runs the MPI build under mpirun with 1 to 4 ranks and compares everything a user can see with
// the single-process run of the same binary: status, standard output, standard error, both on
// one pipe, and the files left in the working directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Seeded uniform positions with Burgers values cycling through +1, -1, +2.
std::string random_configuration(std::uint64_t seed, int dislocations) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> coordinate(0.0, 1.0);
    const int burgers[] = {1, -1, 2};
    std::string text;
    char line[96];
    for (int i = 0; i < dislocations; ++i) {
        std::snprintf(line, sizeof line, "%.10g %.10g %d\n", coordinate(engine), coordinate(engine),
                      burgers[i % 3]);
        text += line;
    }
    return text;
}

// The same positions as random_configuration, stored as simulation codes leave them: a comment
// header, the layout "id type x y b", and every other position unwrapped by one box length.
std::string stored_configuration(std::uint64_t seed, int dislocations) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> coordinate(0.0, 1.0);
    const int burgers[] = {1, -1, 2};
    std::string text = "# step 1000\n# id type x y b\n";
    char line[128];
    for (int i = 0; i < dislocations; ++i) {
        const double x = coordinate(engine) + (i % 2 == 0 ? 1.0 : 0.0);
        const double y = coordinate(engine) - (i % 4 == 1 ? 1.0 : 0.0);
        std::snprintf(line, sizeof line, "%d 1 %.10g %.10g %d\n", i + 1, x, y, burgers[i % 3]);
        text += line;
    }
    return text;
}

bool have_compressors() {
    return std::system("command -v gzip >/dev/null && command -v zstd >/dev/null") == 0;
}

// Runs a shell command in directory, for the compressed inputs.
void shell_in(const fs::path& directory, const std::string& command) {
    const int status = testing_support::spawn_and_wait(
                           {"/bin/sh", "sh", {"-c", command}, directory, "", "/dev/null", ""})
                           .status;
    ASSERT_EQ(status, 0) << command;
}

// The inputs of every scenario. big1 and big2 are large enough to have their pairs split over
// the ranks when they are few or dominate the run; missing.txt does not exist.
void write_inputs(const fs::path& directory) {
    write_file_bytes(directory / "a.txt", random_configuration(1, 120));
    write_file_bytes(directory / "b.txt", random_configuration(2, 90));
    write_file_bytes(directory / "c.txt", random_configuration(3, 150));
    write_file_bytes(directory / "big1.txt", random_configuration(4, 1500));
    write_file_bytes(directory / "big2.txt", random_configuration(5, 1100));
    write_file_bytes(directory / "early.txt", "0.1 0.2 1\n0.3 0.4 -1\n0.5 word 1\n0.7 0.7 1\n");
    write_file_bytes(directory / "empty.txt", "");
    // The origin warning has no line break, so it runs into what standard error shows next.
    write_file_bytes(directory / "origin.txt", "0 0 1\n0.25 0.5 -2\n0 0 -1\n0.75 0.5 1\n");
    write_file_bytes(directory / "stored.txt", stored_configuration(6, 140));
    write_file_bytes(directory / "stored_big", stored_configuration(7, 2500));
    // Positive Burgers values only: a file whose plus-minus and minus-minus kinds have no pairs.
    write_file_bytes(directory / "plus_only.txt",
                     "0.1 0.2 1\n0.15 0.22 2\n0.6 0.9 1\n0.12 0.3 1\n");
    // One modification time for every input of every run, so that a copy elsewhere can show
    // the same size and time as rank 0's file.
    static const fs::file_time_type written = fs::file_time_type::clock::now();
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        fs::last_write_time(entry.path(), written);
    }
}

// Compressed inputs, made by the programs as users make them: a large file whose pairs are split
// over the ranks, a small one, and one cut inside its compressed stream.
void write_compressed_inputs(const fs::path& directory) {
    shell_in(directory,
             "gzip -n -c stored_big > stored_big.gz && zstd -q -c stored.txt > stored.zst && "
             "gzip -n -c a.txt > a.gz && gzip -n -c big1.txt | head -c 9000 > cut.gz");
}

// What the other ranks find at the names of write_inputs when they run in a directory of their
// own, as on a node that sees other files than rank 0's: the same files, except for every way a
// file can differ. Those must be read by rank 0, as the single run reads them; the others are
// counted where they are dealt.
void write_worker_view(const fs::path& directory) {
    write_inputs(directory);
    // The same bytes, written at another time.
    fs::last_write_time(directory / "a.txt",
                        fs::last_write_time(directory / "a.txt") - std::chrono::hours(1));
    // Another version, as a file replaced while the run goes on.
    write_file_bytes(directory / "b.txt", random_configuration(7, 60));
    // Nothing at the name, and a directory.
    fs::remove(directory / "c.txt");
    fs::remove(directory / "early.txt");
    fs::create_directory(directory / "early.txt");
}

// A FIFO that gives `contents` to every process that opens it to read, one reader at a time,
// until it is destroyed: a file that can be read only once per opening.
class fifo_writer {
  public:
    fifo_writer(fs::path path, std::string contents)
        : path_(std::move(path)), contents_(std::move(contents)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        // A reader that leaves early must not end the test process.
        std::signal(SIGPIPE, SIG_IGN);
        thread_ = std::thread([this] { serve(); });
    }
    ~fifo_writer() {
        stopping_ = true;
        // Releases the writer from waiting for a reader.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        thread_.join();
        if (fd >= 0) ::close(fd);
    }
    fifo_writer(const fifo_writer&) = delete;
    fifo_writer& operator=(const fifo_writer&) = delete;

  private:
    void serve() {
        while (!stopping_) {
            const int fd = ::open(path_.c_str(), O_WRONLY);  // waits for a reader
            if (fd < 0) return;
            if (!stopping_) {
                std::size_t written = 0;
                while (written < contents_.size()) {
                    const ssize_t n =
                        ::write(fd, contents_.data() + written, contents_.size() - written);
                    if (n <= 0) break;
                    written += static_cast<std::size_t>(n);
                }
            }
            ::close(fd);
            // Opening again while this reader is still there would give it a second copy:
            // wait until it has gone (opening without a reader fails with ENXIO).
            while (!stopping_) {
                const int probe = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
                if (probe < 0 && errno == ENXIO) break;
                if (probe >= 0) ::close(probe);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    fs::path path_;
    std::string contents_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::map<std::string, std::string> files_in(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        files[entry.path().filename().string()] =
            entry.is_regular_file() ? read_file_bytes(entry.path()) : "<directory>";
    }
    return files;
}

struct fifo_input {
    std::string name;
    std::string input;  // of write_inputs
};

struct scenario {
    const char* name;
    std::vector<std::string> arguments;
    bool result_file_blocked = false;  // a directory named pm00 stands in the working directory
    // One of the inputs as standard input: a regular file to the single run, a pipe to rank 0,
    // through which mpirun passes it on.
    std::string standard_input = {};
    // FIFOs in the working directory, each giving the bytes of an input to every reader (a FIFO
    // named twice in one run would need a writer that tells its readers apart).
    std::vector<fifo_input> fifos = {};
    // The other ranks run in a directory of write_worker_view.
    bool workers_see_other_files = false;
    bool compressed_inputs = false;  // made by the gzip and zstd programs
};

void PrintTo(const scenario& s, std::ostream* out) {
    *out << s.name;
}

struct observed {
    process_result streams;
    std::map<std::string, std::string> files;
};

observed run_in_fresh_directory(const scenario& s, const std::string& program,
                                const std::vector<std::string>& arguments) {
    const temporary_directory work;
    write_inputs(work.path());
    if (s.compressed_inputs) write_compressed_inputs(work.path());
    if (s.result_file_blocked) fs::create_directory(work.path() / "pm00");
    std::vector<std::unique_ptr<fifo_writer>> fifos;
    for (const fifo_input& fifo : s.fifos) {
        fifos.push_back(std::make_unique<fifo_writer>(work.path() / fifo.name,
                                                      read_file_bytes(work.path() / fifo.input)));
    }
    const std::string standard_input =
        s.standard_input.empty() ? "" : (work.path() / s.standard_input).string();
    observed result;
    result.streams = run_process(program, program, arguments, work.path(), standard_input);
    fifos.clear();
    for (const fifo_input& fifo : s.fifos) fs::remove(work.path() / fifo.name);
    result.files = files_in(work.path());
    return result;
}

// The mpirun command line for a job of `ranks` ranks; rank 0 runs in mpirun's directory, the
// others in worker_directory when there is one.
std::vector<std::string> launch_arguments(const scenario& s, int ranks,
                                          const fs::path& worker_directory) {
    // -q keeps mpirun from adding its own report when the run ends with status 1; without the
    // timeout it waits two seconds before it believes that the ended rank 0 is gone.
    std::vector<std::string> launch{"-q", "--mca", "odls_base_sigkill_timeout", "0",
                                    "--oversubscribe"};
    if (::geteuid() == 0) launch.insert(launch.begin(), "--allow-run-as-root");
    const auto add_program = [&](int count, const fs::path& directory) {
        launch.insert(launch.end(), {"-np", std::to_string(count)});
        if (!directory.empty()) launch.insert(launch.end(), {"-wdir", directory.string()});
        launch.push_back(DISLOCORR_BINARY);
        launch.insert(launch.end(), s.arguments.begin(), s.arguments.end());
    };
    if (worker_directory.empty() || ranks == 1) {
        add_program(ranks, {});
    } else {
        add_program(1, {});
        launch.emplace_back(":");
        add_program(ranks - 1, worker_directory);
    }
    return launch;
}

class RanksGiveTheSingleRun : public ::testing::TestWithParam<scenario> {};

TEST_P(RanksGiveTheSingleRun, StreamsStatusAndFiles) {
    const scenario& s = GetParam();
    if (s.compressed_inputs && !have_compressors()) GTEST_SKIP() << "gzip or zstd is not installed";
    const observed single = run_in_fresh_directory(s, DISLOCORR_BINARY, s.arguments);
    const temporary_directory worker_view;
    if (s.workers_see_other_files) write_worker_view(worker_view.path());
    for (int ranks = 1; ranks <= 4; ++ranks) {
        SCOPED_TRACE(std::to_string(ranks) + " ranks");
        const std::vector<std::string> launch =
            launch_arguments(s, ranks, s.workers_see_other_files ? worker_view.path() : fs::path());
        // The merged stream passes through mpirun's forwarding of two separate streams, whose
        // timing rank 0 can only steer (it pauses at every switch of stream); on a loaded
        // machine a run may come out reordered, so that one comparison gets three attempts.
        // Everything else must match on every attempt.
        constexpr int attempts = 3;
        bool merged_matched = false;
        std::string merged_difference;
        for (int attempt = 1; attempt <= attempts && !merged_matched; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            const observed over_ranks = run_in_fresh_directory(s, MPIEXEC_BINARY, launch);
            EXPECT_EQ(single.streams.status, over_ranks.streams.status);
            EXPECT_TRUE(single.streams.out == over_ranks.streams.out)
                << "standard output: "
                << first_difference(single.streams.out, over_ranks.streams.out);
            EXPECT_TRUE(single.streams.err == over_ranks.streams.err)
                << "standard error: "
                << first_difference(single.streams.err, over_ranks.streams.err);
            EXPECT_TRUE(single.files == over_ranks.files) << "the files left differ";
            merged_matched = single.streams.merged == over_ranks.streams.merged;
            if (!merged_matched) {
                merged_difference =
                    first_difference(single.streams.merged, over_ranks.streams.merged);
            }
        }
        EXPECT_TRUE(merged_matched)
            << "merged, in all " << attempts << " attempts; the last: " << merged_difference;
    }
}

const scenario scenarios[] = {
    // Warnings of every kind between normal files, and one file much larger than the rest.
    {"MixedFilesWithWarnings",
     {"1", "1", "16", "16", "a.txt", "missing.txt", "b.txt", "early.txt", "empty.txt", "origin.txt",
      "big1.txt", "c.txt", "origin.txt", "missing.txt"}},
    // Fewer files than ranks: the pairs of each are split; threads inside each rank too.
    {"FewLargeFiles",
     {"--threads", "2", "1", "1", "12", "10", "big1.txt", "missing.txt", "big2.txt"}},
    {"OneLargeFile", {"1", "2", "9", "16", "big2.txt"}},
    {"NoValidFile", {"1", "1", "4", "4", "missing.txt", "missing.txt"}},
    // --strict ends the job at the first warning, whichever rank read the file.
    {"StrictEndsAtTheFirstWarning",
     {"--strict", "1", "1", "16", "16", "a.txt", "big1.txt", "b.txt", "empty.txt", "c.txt"}},
    {"UsageBeforeAnyFile", {"1", "1", "4"}},
    {"ResultFileCannotBeCreated", {"1", "1", "8", "8", "a.txt", "early.txt", "b.txt"}, true},
    // The error files, the profiles and the integrals' errors, on an odd, non-square mesh, with
    // split files and a file whose kinds lack pairs.
    {"ErrorsAndProfiles",
     {"--errors", "--profiles", "--ring", "0.05,0.4,12", "1", "1", "9", "12", "a.txt",
      "missing.txt", "big1.txt", "b.txt", "early.txt", "origin.txt", "big2.txt"}},
    // The per-file series, the summed counts (of split files too), the like-sign maps and the
    // errors over blocks.
    {"SeriesCountsAndBlocks",
     {"--errors",   "--profiles", "--blocks",     "2",           "--series",
      "series.txt", "--counts",   "--like-pairs", "1",           "1",
      "9",          "12",         "a.txt",        "missing.txt", "big1.txt",
      "b.txt",      "early.txt",  "origin.txt",   "big2.txt",    "c.txt"}},
    // The errors and profiles over groups (the names "x" and "./x" lie in two directories), with
    // the series, counts and like-sign maps, on a mesh where the small files touch few cells and
    // the others most.
    {"GroupsOnAFineMeshWithSparseFiles",
     {"--errors",
      "--profiles",
      "--groups",
      "--series",
      "series.txt",
      "--counts",
      "--like-pairs",
      "1",
      "1",
      "96",
      "80",
      "a.txt",
      "./b.txt",
      "./origin.txt",
      "early.txt",
      "missing.txt",
      "plus_only.txt",
      "./c.txt",
      "empty.txt",
      "big1.txt",
      "./big2.txt"}},
    {"ErrorsOfOneValidFile",
     {"--errors", "--profiles", "1", "1", "8", "8", "missing.txt", "a.txt"}},
    // Pipes, read once: standard input and two FIFOs, beside a split file.
    {"PipesAsFiles",
     {"--threads", "2", "1", "1", "12", "12", "a.txt", "/dev/stdin", "fifo1", "big2.txt",
      "missing.txt", "fifo2", "b.txt"},
     false,
     "b.txt",
     {{"fifo1", "c.txt"}, {"fifo2", "origin.txt"}}},
    // A pipe as the first file: the count pass reads it, and its contents serve its records.
    {"PipeAsFirstFile",
     {"--errors", "1", "1", "8", "8", "/dev/stdin", "a.txt", "b.txt"},
     false,
     "big1.txt"},
    // The other ranks see other versions of the files, or none: rank 0 reads those.
    {"WorkersSeeOtherFiles",
     {"1", "1", "12", "12", "a.txt", "b.txt", "c.txt", "early.txt", "big1.txt", "origin.txt",
      "a.txt", "b.txt"},
     false,
     "",
     {},
     true},
    // Snapshots as campaigns store them, read by the options that every rank must apply alike;
    // a compressed pipe among them.
    {"StoredSnapshotsByColumnsWrapped",
     {"--columns", "3,4,5", "--wrap", "1", "1", "12", "10", "stored.txt", "stored_big.gz",
      "stored.zst", "a.txt", "/dev/stdin"},
     false,
     "stored.zst",
     {},
     false,
     true},
    // A windowed run, its kept cells and their statistics, with a pipe among the files, files
    // that are missing or left out, an empty one and one of one sign only: every rank counts a
    // share of each valid file's units.
    {"WindowedRun",
     {"--errors",  "--profiles", "--window",  "0.3,0.2",
      "--threads", "2",          "1",         "1",
      "21",        "16",         "a.txt",     "missing.txt",
      "big1.txt",  "/dev/stdin", "early.txt", "plus_only.txt",
      "empty.txt", "origin.txt", "big2.txt",  "c.txt"},
     false,
     "b.txt"},
    // A windowed run whose other ranks see other versions of the files, or none: only rank 0
    // reads, so they count rank 0's positions.
    {"WindowedRunWorkersSeeOtherFiles",
     {"--errors", "--window", "0.25,0.25", "1", "1", "16", "16", "a.txt", "b.txt", "c.txt",
      "early.txt", "big1.txt", "plus_only.txt", "a.txt"},
     false,
     "",
     {},
     true},
    // Files whose pairs reach few of the cells and files that reach most, of one sign, of a few
    // dislocations and of thousands, between files left out: the pieces of the ranks' cells
    // travel as their touched cells or as every count.
    {"FilesThatTouchFewOrMostCells",
     {"--threads", "2", "1", "1", "96", "80", "origin.txt", "a.txt", "missing.txt", "plus_only.txt",
      "big1.txt", "empty.txt", "b.txt", "early.txt", "big2.txt", "c.txt"}},
    // The same files without the options: each is flagged, and the run goes on.
    {"StoredSnapshotsFlagged",
     {"1", "1", "12", "10", "stored.txt", "a.gz", "cut.gz", "stored.zst", "b.txt"},
     false,
     "",
     {},
     false,
     true},
};

// The pairs each rank examined in a windowed run, from the log the ranks write at
// DISLOCORR_WINDOW_PAIRS_LOG.
std::vector<std::uint64_t> examined_pairs_per_rank(int ranks) {
    const temporary_directory work;
    const temporary_directory logs;
    write_inputs(work.path());
    const fs::path log = logs.path() / "pairs";
    std::vector<std::string> launch{"-q", "--oversubscribe", "-x",
                                    "DISLOCORR_WINDOW_PAIRS_LOG=" + log.string()};
    if (::geteuid() == 0) launch.insert(launch.begin(), "--allow-run-as-root");
    launch.insert(launch.end(), {"-np", std::to_string(ranks), DISLOCORR_BINARY, "--window",
                                 "0.2,0.2", "1", "1", "20", "20", "big1.txt", "a.txt", "big2.txt"});
    const process_result run = run_process(MPIEXEC_BINARY, MPIEXEC_BINARY, launch, work.path());
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::uint64_t> pairs;
    for (int rank = 0; rank < ranks; ++rank) {
        const fs::path name = log.string() + "." + std::to_string(rank);
        EXPECT_TRUE(fs::exists(name)) << "rank " << rank << " wrote no log";
        pairs.push_back(fs::exists(name) ? std::stoull(read_file_bytes(name)) : 0);
    }
    return pairs;
}

// Every rank examines a share of the pairs, no pair twice: the shares add up to the same total
// on every rank count, and none is far above an equal share.
TEST(WindowedRunOverRanks, EveryRankExaminesAShareOfThePairs) {
    std::uint64_t total_of_two = 0;
    for (int ranks = 2; ranks <= 4; ++ranks) {
        SCOPED_TRACE(std::to_string(ranks) + " ranks");
        const std::vector<std::uint64_t> pairs = examined_pairs_per_rank(ranks);
        std::uint64_t total = 0;
        for (const std::uint64_t share : pairs) total += share;
        if (ranks == 2) total_of_two = total;
        EXPECT_EQ(total, total_of_two);
        for (const std::uint64_t share : pairs) {
            EXPECT_GT(share, 0u);
            EXPECT_LT(share, 2 * total / static_cast<std::uint64_t>(ranks));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mpi, RanksGiveTheSingleRun, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<scenario>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dislocorr
