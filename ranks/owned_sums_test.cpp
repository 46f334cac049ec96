/*
 * Drives the cutting, coding and summing of pair counts with strings in place of messages, so no
 * MPI job is needed. The main test draws random histograms, adds their estimates in file order as
 * the reference, then cuts the same counts into pieces for one to four ranks, shuffles each rank's
 * inbox, feeds it to an owner and compares the gathered maps bit by bit. The other tests pin down
 * what that comparison can't show: the shape of the ranges, the length of a piece, equal bytes
 * from different forms of the counts, and the refusal of bad pieces. Random engines start from
 * fixed seeds and are passed along by reference, so the order of the draws is part of each case.
 */
#include "ranks/owned_sums.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "correlation/estimate.hpp"

namespace dislocorr {
namespace {

// How a file's counts look: the cells it touches and how high its counts go.
enum class touch { none, few, most, every };

// One file of a run. Counts are drawn without regard to n_plus and n_minus, so a case can pair
// filled histograms with a sign that has no entries, as in {true, 12, 0}.
struct file_case {
    bool valid = true;
    std::uint64_t n_plus = 0;
    std::uint64_t n_minus = 0;
    touch cells = touch::most;
    // Must be at least 1, since counts are drawn from 1 up to it.
    std::uint64_t largest = 20;  // the counts go up to this
    std::uint32_t shares = 1;    // a split file's shares, each counted on its own
};

// Fills each kind on its own, cell by cell: a first draw in [0, 1) decides whether the cell is
// touched, a second gives its count. With touch::none the bound is 0.0, which no draw lies below,
// so all cells stay untouched.
configuration_histograms histograms_of(const file_case& c, int N_x, int N_y,
                                       std::mt19937_64& engine) {
    configuration_histograms h;
    h.n_plus = c.n_plus;
    h.n_minus = c.n_minus;
    std::uniform_int_distribution<std::uint64_t> count(1, c.largest);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    const double touched = c.cells == touch::none   ? 0.0
                           : c.cells == touch::few  ? 0.02
                           : c.cells == touch::most ? 0.9
                                                    : 1.0;
    for (const pair_kind kind : pair_kinds) {
        h.counts[kind] = pair_histogram(N_x, N_y);
        for (std::uint64_t& cell : h.counts[kind].counts) {
            if (chance(engine) < touched) cell = count(engine);
        }
        // The largest count itself, somewhere, unless the file touches nothing.
        if (c.cells != touch::none)
            h.counts[kind].counts[h.counts[kind].counts.size() / 2] = c.largest;
    }
    return h;
}

// Counts cut into shares that add up to them in integers.
std::vector<configuration_histograms> shares_of(const configuration_histograms& whole,
                                                std::uint32_t shares, std::mt19937_64& engine) {
    // Each share starts as a copy of the whole, which gives it the mesh shape and the file's
    // n_plus and n_minus; the loops then overwrite every cell. There must be at least one share,
    // since the last one is found as shares - 1.
    std::vector<configuration_histograms> parts(shares, whole);
    for (const pair_kind kind : pair_kinds) {
        for (std::size_t cell = 0; cell < whole.counts[kind].counts.size(); ++cell) {
            std::uint64_t left = whole.counts[kind].counts[cell];
            // Each share but the last takes a random part of what is left, and the last takes the
            // rest, so nothing is lost. A count of 900 in 4 shares may go 500, then 100 of the
            // remaining 400, then 0, leaving 300 for the last.
            for (std::uint32_t s = 0; s + 1 < shares; ++s) {
                const std::uint64_t part =
                    left == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, left)(engine);
                parts[s].counts[kind].counts[cell] = part;
                left -= part;
            }
            parts[shares - 1].counts[kind].counts[cell] = left;
        }
    }
    return parts;
}

// More files touching few cells one after the other than an owner adds in one run, with
// dense files and left-out ones between.
std::vector<file_case> many_sparse_files() {
    // The replacements below leave stretches of 70 sparse files (0 to 69), 68 (72 to 139) and 9
    // (141 to 149).
    std::vector<file_case> files(150, file_case{true, 3, 4, touch::few, 3});
    files[70] = file_case{true, 60, 50, touch::most};
    files[71] = file_case{false};
    files[140] = file_case{true, 40, 40, touch::every};
    return files;
}

// A mesh and the files of one run; a file's position in the vector is its file index.
struct run_case {
    const char* name;
    int N_x;
    int N_y;
    std::vector<file_case> files;
};

// Pieces arrive at the owners in any order; each owner adds its cells in file order, and the
// gathered sums are the bits of adding every valid file's estimates, one file after the other.
TEST(OwnedSums, AnyRankCountAndArrivalOrderGiveTheFileOrderSums) {
    // One count past 65535 and one past 4294967295, so that wider forms of the counts are needed.
    const std::uint64_t above_16_bits = 70000;
    const std::uint64_t above_32_bits = 0x1'0000'0005ull;
    const run_case cases[] = {
        {"MostCellsTouched", 8, 8, {{true, 40, 30}, {true, 50, 45}, {true, 35, 60}}},
        {"FewCellsTouched",
         32,
         33,
         {{true, 5, 4, touch::few}, {true, 3, 7, touch::few, 3}, {true, 6, 2, touch::few}}},
        {"NoCellTouchedAndEveryCellTouched",
         6,
         5,
         {{true, 1, 1, touch::none}, {true, 30, 30, touch::every}, {true, 1, 0, touch::none}}},
        {"LeftOutAndOneSignFiles",
         7,
         9,
         {{false}, {true, 12, 0}, {false}, {true, 0, 9}, {true, 10, 10}, {false}}},
        {"CountsBeyond16And32Bits",
         4,
         6,
         {{true, 400, 300, touch::most, above_16_bits},
          {true, 90000, 70000, touch::few, above_32_bits},
          {true, 20, 20, touch::every, 3}}},
        {"SwitchesBetweenFewAndMostTouchedFiles",
         16,
         16,
         {{true, 4, 4, touch::few},
          {true, 80, 70, touch::most},
          {true, 4, 5, touch::few, 2},
          {true, 90, 60, touch::every},
          {true, 2, 3, touch::few}}},
        {"SplitFilesBesideWholeOnes",
         5,
         7,
         {{true, 500, 400, touch::every, 900, 4},
          {false},
          {true, 30, 20},
          {true, 200, 300, touch::most, 600, 3}}},
        {"OneValidFile", 3, 3, {{false}, {true, 9, 8}, {false}}},
        // Touched cells whose counts need 32 bits travel alone all the same.
        {"SparseCountsBeyond16Bits",
         20,
         20,
         {{true, 300, 300, touch::few, above_16_bits}, {true, 5, 5, touch::few}}},
        {"ManySparseFilesBetweenDenseOnes", 40, 40, many_sparse_files()},
        // Fewer cells than ranks: some own none.
        {"FewerCellsThanRanks", 1, 2, {{true, 6, 5}, {true, 2, 2}}},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t cells = static_cast<std::size_t>(c.N_x) * static_cast<std::size_t>(c.N_y);
        std::mt19937_64 engine(2027);
        // Built once per case and compared with every rank count, since the result must not depend
        // on how the cells are cut.
        per_kind<cell_map> expected = each_kind(cell_map(c.N_x, c.N_y));
        // Every piece of the run, for every rank count.
        struct counted {
            file_case file;
            configuration_histograms whole;
            // Stays empty for a file that is left out or counted whole.
            std::vector<configuration_histograms> shares;
        };
        std::vector<counted> files;
        for (const file_case& file : c.files) {
            counted f{file, histograms_of(file, c.N_x, c.N_y, engine), {}};
            if (file.valid) {
                // The whole file is added here even when it will travel in shares: an owner has to
                // sum the shares' integer counts before forming estimates to reach the same bits.
                // Floating-point sums depend on their order, so this loop must run in file order.
                add_configuration_estimates(estimate_configuration(f.whole), expected);
                if (file.shares > 1) f.shares = shares_of(f.whole, file.shares, engine);
            }
            files.push_back(std::move(f));
        }
        for (int ranks = 1; ranks <= 4; ++ranks) {
            SCOPED_TRACE(std::to_string(ranks) + " ranks");
            std::vector<std::vector<std::string>> inbox(static_cast<std::size_t>(ranks));
            for (std::size_t k = 0; k < files.size(); ++k) {
                const counted& f = files[k];
                std::vector<std::vector<std::string>> per_rank;
                // A left-out file still sends a piece to each owner. Files are added strictly in
                // order, so without it the owner would wait at this index and never be complete.
                if (!f.file.valid) {
                    for (int r = 0; r < ranks; ++r) {
                        if (owned_cells(cells, ranks, r).size() > 0) {
                            inbox[static_cast<std::size_t>(r)].push_back(encode_left_out_piece(k));
                        }
                    }
                    continue;
                }
                const std::vector<configuration_histograms> parts =
                    f.shares.empty() ? std::vector<configuration_histograms>{f.whole} : f.shares;
                // Every share carries the same header, and its share count tells the owner how
                // many pieces to wait for. It has to equal the number of parts sent.
                const piece_header header{k, static_cast<std::uint32_t>(parts.size()), true,
                                          f.file.n_plus, f.file.n_minus};
                for (const configuration_histograms& part : parts) {
                    std::vector<std::string> pieces = pieces_for_ranks(header, part, ranks);
                    for (int r = 0; r < ranks; ++r) {
                        std::string& piece = pieces[static_cast<std::size_t>(r)];
                        // Only a rank without cells gets an empty piece. A file that touches
                        // nothing still has to announce itself to the owners.
                        EXPECT_EQ(piece.empty(), owned_cells(cells, ranks, r).size() == 0);
                        if (!piece.empty()) {
                            inbox[static_cast<std::size_t>(r)].push_back(std::move(piece));
                        }
                    }
                }
            }
            // New maps for each rank count, so that cells placed in an earlier pass can't hide a
            // range that was not delivered.
            per_kind<cell_map> gathered = each_kind(cell_map(c.N_x, c.N_y));
            for (int r = 0; r < ranks; ++r) {
                const cell_range range = owned_cells(cells, ranks, r);
                if (range.size() == 0) continue;
                std::vector<std::string>& pieces = inbox[static_cast<std::size_t>(r)];
                // Mixes files as well as the shares of one file, so pieces often arrive ahead of
                // their turn and must be held back.
                std::shuffle(pieces.begin(), pieces.end(), engine);
                // The file count includes the files left out, as they take an index too.
                owned_sums owner(cells, range, files.size());
                for (std::string& piece : pieces) {
                    // Every piece is needed, so the owner may not be complete before the last one.
                    // In the split case that is 4 + 1 + 1 + 3 = 9 pieces for 4 files.
                    EXPECT_FALSE(owner.complete());
                    owner.take(std::move(piece));
                }
                EXPECT_TRUE(owner.complete());
                place_owned_sums(owner.encode_sums(), range, gathered);
            }
            for (const pair_kind kind : pair_kinds) {
                SCOPED_TRACE(std::string(kind_name(kind)));
                const std::vector<double>& want = expected[kind].cells;
                const std::vector<double>& got = gathered[kind].cells;
                // Must stop the test on a mismatch, because the comparison below reads want.size()
                // values from both vectors.
                ASSERT_EQ(want.size(), got.size());
                // Compares bits, not values: == would accept 0.0 for -0.0.
                EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(double)), 0);
            }
        }
    }
}

// Walks the ranks with the end of the cells covered so far. Each non-empty range must begin
// exactly there and the last must end at the mesh size, which rules out gaps and overlaps. For 7
// cells on 4 ranks, rank 0 owns none and the other three own 3, 2 and 2 in some order, a
// difference of 1.
TEST(OwnedSums, RangesCoverTheMeshInRankOrder) {
    for (const std::size_t cells : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        for (int ranks = 1; ranks <= 9; ++ranks) {
            std::size_t next = 0;
            std::size_t shortest = cells;
            std::size_t longest = 0;
            for (int r = 0; r < ranks; ++r) {
                const cell_range range = owned_cells(cells, ranks, r);
                if (range.size() > 0) {
                    EXPECT_EQ(range.begin, next);
                }
                // The maximum keeps an empty range, whose bounds are not checked, from pulling the
                // position back.
                next = std::max(next, range.end);
                // Rank 0, which reports every file, owns none from three ranks on.
                if (r == 0 && ranks >= 3) {
                    EXPECT_EQ(range.size(), 0u);
                    // Leaves rank 0's empty range out of the lengths; counted in, it would make
                    // the shortest 0 and fail the evenness check for 4096 cells.
                    continue;
                }
                shortest = std::min(shortest, range.size());
                longest = std::max(longest, range.size());
            }
            EXPECT_EQ(next, cells);
            EXPECT_LE(longest - shortest, 1u) << cells << " cells, " << ranks << " ranks";
        }
    }
}

// What travels is the touched cells where that is shorter than every owned cell's count.
TEST(OwnedSums, AFewTouchedCellsTravelAsThemselves) {
    configuration_histograms h;
    h.n_plus = 3;
    h.n_minus = 2;
    for (const pair_kind kind : pair_kinds) h.counts[kind] = pair_histogram(256, 256);
    h.counts[pair_kind::pm].counts[1000] = 6;
    h.counts[pair_kind::pp].counts[7] = 2;
    const cell_range all{0, std::size_t{256} * 256};
    const std::string few = encode_counts_piece({0, 1, true, 3, 2}, h, all);
    // A header, and per kind its form, largest count, touched cells and their offsets and counts.
    EXPECT_LT(few.size(), 100u);
    // Only mm becomes dense, while pp and pm keep one touched cell each, so each kind has to
    // choose its form by itself.
    for (std::uint64_t& count : h.counts[pair_kind::mm].counts) count = 1;
    const std::string dense = encode_counts_piece({0, 1, true, 3, 2}, h, all);
    // Leaves room for about one byte per cell of a single kind. Two bytes per cell would take
    // 131072 and fail, as would sending a second kind densely.
    EXPECT_LT(dense.size(), few.size() + std::size_t{256} * 256 + 100);
}

// A counting thread writes the pieces from 64-bit histograms, 32-bit cells or the touched cells
// alone: each owner gets the same bytes from all three, for every count of ranks.
TEST(OwnedSums, PiecesAreTheSameFromEveryFormOfTheCounts) {
    const std::uint64_t above_16_bits = 70000;
    const file_case cases[] = {{true, 5, 4, touch::few},
                               {true, 30, 20, touch::most},
                               {true, 6, 0, touch::every},
                               {true, 2, 3, touch::none},
                               {true, 300, 200, touch::few, above_16_bits}};
    std::mt19937_64 engine(7);
    for (const file_case& c : cases) {
        // The 391 cells divide evenly among neither 2, 3 nor 4 owners, so the cuts fall at uneven
        // places.
        const configuration_histograms h = histograms_of(c, 23, 17, engine);
        const std::size_t cells = h.counts[pair_kind::pp].counts.size();
        // These hold the counts that the kind_cells below merely point to, so they must outlive
        // the calls to pieces_for_ranks.
        per_kind<std::vector<std::uint32_t>> narrow;
        per_kind<sparse_counts> touched;
        per_kind<kind_cells> dense_cells{};
        per_kind<kind_cells> touched_cells{};
        for (const pair_kind kind : pair_kinds) {
            const std::vector<std::uint64_t>& counts = h.counts[kind].counts;
            // Narrowing to 32 bits loses nothing here, as the largest count of the cases is 70000.
            narrow[kind].assign(counts.begin(), counts.end());
            // Lists the touched cells in increasing order, with each count at the same position as
            // its cell.
            for (std::size_t cell = 0; cell < cells; ++cell) {
                if (counts[cell] == 0) continue;
                touched[kind].cells.push_back(static_cast<std::uint32_t>(cell));
                touched[kind].counts.push_back(static_cast<std::uint32_t>(counts[cell]));
            }
            // Taken only after the assign above, which may reallocate the vector and leave an
            // earlier pointer dangling.
            dense_cells[kind].cells = narrow[kind].data();
            touched_cells[kind].touched = &touched[kind];
        }
        // In the case with n_minus 0 the histograms are filled for every kind all the same, so
        // each form has to drop the kinds without pairs in the same way.
        const piece_header header{3, 1, true, c.n_plus, c.n_minus};
        for (int ranks = 1; ranks <= 5; ++ranks) {
            SCOPED_TRACE(std::to_string(ranks) + " ranks, largest " + std::to_string(c.largest));
            const std::vector<std::string> wide = pieces_for_ranks(header, h, ranks);
            EXPECT_EQ(pieces_for_ranks(header, dense_cells, cells, ranks), wide);
            EXPECT_EQ(pieces_for_ranks(header, touched_cells, cells, ranks), wide);
        }
    }
}

// Refused pieces must also leave the owner as it was: the intact piece of file 1 is accepted after
// its truncated copy was refused, and the run still completes.
TEST(OwnedSums, DamagedOrStrayPiecesAreRefused) {
    configuration_histograms h;
    h.n_plus = 2;
    h.n_minus = 2;
    for (const pair_kind kind : pair_kinds) h.counts[kind] = pair_histogram(2, 2);
    const cell_range all{0, 4};
    const std::string piece = encode_counts_piece({1, 1, true, 2, 2}, h, all);
    owned_sums owner(4, all, 2);
    EXPECT_THROW(owner.take(piece.substr(0, piece.size() - 1)), std::runtime_error);
    // The owner expects two files, so index 2 is one past the last.
    EXPECT_THROW(owner.take(encode_left_out_piece(2)), std::runtime_error);
    owner.take(encode_left_out_piece(0));
    // File 0 was next in order and was added at once, so a second piece of it belongs to no
    // waiting file.
    EXPECT_THROW(owner.take(encode_left_out_piece(0)), std::runtime_error);
    owner.take(piece);
    EXPECT_TRUE(owner.complete());
}

}  // namespace
}  // namespace dislocorr
