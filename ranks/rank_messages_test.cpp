/*
 * Sends setups, tasks and results through their encode and decode functions and compares what
 * comes back with what went in. Fields are compared one by one, so a field added to a message is
 * covered only once it is also set and checked here. The geometry, positions, estimates and
 * digests are compared as raw bytes, because == takes -0.0 for 0.0 and never finds a nan equal to
 * itself. Tasks and results are also decoded from damaged bytes, which must end in
 * std::runtime_error rather than in a half-filled message.
 */
#include "ranks/rank_messages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace dislocorr {
namespace {

// The setup is encoded again after each change to it, so the flags and the optional digest are
// seen both off and on.
TEST(RankMessages, SetupCarriesTheGeometryBitForBit) {
    // A length whose derived constants are not exactly representable.
    job_setup setup{make_mesh_geometry(0.1, 3.0, 7, 3),
                    3,
                    "./dislocorr",
                    read_options{column_layout{3, 4, 5}, true, {0.1, 3.0}, 12345},
                    false,
                    0,
                    {}};
    const job_setup back = decode_setup(encode_setup(setup));
    // Bit for bit is the point: the same bytes, not equal values.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    EXPECT_EQ(std::memcmp(&back.geometry, &setup.geometry, sizeof setup.geometry), 0);
    EXPECT_EQ(back.threads, 3);
    EXPECT_EQ(back.invocation_name, "./dislocorr");
    ASSERT_TRUE(back.reading.columns.has_value());
    EXPECT_EQ(back.reading.columns->x, 3);
    EXPECT_EQ(back.reading.columns->y, 4);
    EXPECT_EQ(back.reading.columns->b, 5);
    EXPECT_TRUE(back.reading.wrap);
    EXPECT_EQ(back.reading.box.L_x, 0.1);
    EXPECT_EQ(back.reading.box.L_y, 3.0);
    EXPECT_EQ(back.reading.copy_limit, 12345u);
    EXPECT_FALSE(back.owned_sums);
    // Only these two fields change, and the digest is still unset, so this round trip also shows
    // that an absent digest stays absent beside owned sums.
    setup.owned_sums = true;
    setup.file_count = 20000;
    const job_setup owning = decode_setup(encode_setup(setup));
    EXPECT_TRUE(owning.owned_sums);
    EXPECT_EQ(owning.file_count, 20000u);
    EXPECT_FALSE(owning.digest.has_value());
    // The digest a counting rank makes: the near disc's cells, with or without the integrals.
    for (const bool integrals : {false, true}) {
        // The third value asks for the counts, yet they must come back as not asked for: the round
        // trip drops that wish on purpose. 4294967295 is 2^32 - 1, so a cell number that fills 32
        // bits has to survive.
        setup.digest = digest_request{true, integrals, true, {0, 1, 6, 4294967295u}};
        const job_setup digesting = decode_setup(encode_setup(setup));
        ASSERT_TRUE(digesting.digest.has_value());
        EXPECT_TRUE(digesting.digest->wanted);
        EXPECT_EQ(digesting.digest->integrals, integrals);
        EXPECT_FALSE(digesting.digest->counts) << "the counts are made on rank 0";
        EXPECT_EQ(digesting.digest->near_cells, setup.digest->near_cells);
    }
    // Default read options leave the columns unset, and the receiver must see them as unset, not
    // as a layout of zeros. The copy limit must likewise arrive as the default value.
    const job_setup plain = decode_setup(
        encode_setup({setup.geometry, 1, "d", read_options{}, false, 0, std::nullopt}));
    EXPECT_FALSE(plain.reading.columns.has_value());
    EXPECT_FALSE(plain.reading.wrap);
    EXPECT_EQ(plain.reading.copy_limit, default_copy_limit);
}

// One task for each way to the records. The later two start as copies of the first, so they share
// its index and name, and their stamp is reset because a message carries only what its input
// names.
TEST(RankMessages, TasksCarryWhatTheirInputNames) {
    file_task named;
    named.file_index = 41;
    named.share_count = 1;
    named.name = "dir/conf 0001.txt";
    named.stamp = {true, 1234, 1700000000, 999999999};

    file_task contents = named;
    contents.input = task_input::contents;
    contents.stamp = {};
    // The explicit length of 15 keeps the zero byte and the tail after it. Without it the string
    // would end after the 10 bytes up to the newline, and a decoder that stops at a zero byte
    // would go unnoticed.
    contents.contents =
        file_contents{std::string("0.1 0.2 1\n\0tail", 15), compression::zstd, true};

    file_task share = named;
    share.share = 2;
    share.share_count = 4;
    share.input = task_input::positions;
    share.stamp = {};
    auto positions = std::make_shared<configuration_columns>();
    // The sum 0.1 + 0.2 differs from 0.3 in its last bits, so any rounding on the way would show.
    // The empty minus columns cover a configuration that lacks one sign.
    positions->plus = {{-0.0, 0.1 + 0.2}, {1.0, 2.0}};
    positions->minus = {{}, {}};
    share.positions = positions;

    for (const file_task& task : {named, contents, share}) {
        SCOPED_TRACE(static_cast<int>(task.input));
        const std::string bytes = encode_task(task);
        const file_task back = decode_task(bytes);
        EXPECT_EQ(back.file_index, task.file_index);
        EXPECT_EQ(back.share, task.share);
        EXPECT_EQ(back.share_count, task.share_count);
        EXPECT_EQ(back.name, task.name);
        EXPECT_EQ(back.input, task.input);
        EXPECT_EQ(back.stamp, task.stamp);
        // An assertion that ends the test, since the block below dereferences the decoded contents
        // whenever the sent task has some.
        ASSERT_EQ(back.contents.has_value(), task.contents.has_value());
        if (task.contents) {
            EXPECT_EQ(back.contents->bytes, task.contents->bytes);
            EXPECT_EQ(back.contents->format, task.contents->format);
            EXPECT_EQ(back.contents->read_error, task.contents->read_error);
        }
        ASSERT_EQ(back.positions != nullptr, task.positions != nullptr);
        if (task.positions) {
            // Bit for bit, -0.0 included.
            for (const auto& [sent, got] :
                 {std::pair{&task.positions->plus, &back.positions->plus},
                  std::pair{&task.positions->minus, &back.positions->minus}}) {
                // The sizes must agree before memcmp reads that many 8-byte doubles from both
                // columns.
                ASSERT_EQ(got->size(), sent->size());
                if (sent->size() == 0) continue;  // memcmp may not be given null pointers
                EXPECT_EQ(std::memcmp(got->x.data(), sent->x.data(), sent->size() * 8), 0);
                EXPECT_EQ(std::memcmp(got->y.data(), sent->y.data(), sent->size() * 8), 0);
            }
        }
        // One byte too few and one too many must both be refused, whatever the input kind, so the
        // decoder has to use up the message exactly.
        EXPECT_THROW(decode_task(bytes.substr(0, bytes.size() - 1)), std::runtime_error);
        EXPECT_THROW(decode_task(bytes + '\0'), std::runtime_error);
        std::string unknown_input = bytes;
        // The input's byte follows 8 bytes of file_index, 4 each of share and share_count, 8 more
        // and the name itself: 24 + 17 = 41 for this name. The value 7 matches none of the three
        // inputs. A change to the order or width of those fields must change this sum too.
        unknown_input[8 + 4 + 4 + 8 + task.name.size()] = 7;
        EXPECT_THROW(decode_task(unknown_input), std::runtime_error);
    }
}

// The two values lie on either side of the 32-bit limit: 2^32 - 1 still travels in narrow words,
// while 2^32 in a single cell makes the counts of the whole result wide. One result fills the
// estimates, share counts, piece and digest together, so a field read at the wrong place disturbs
// its neighbours.
TEST(RankMessages, ResultsKeepEstimatesAndCountsNarrowOrWide) {
    for (const std::uint64_t largest : {std::uint64_t{4294967295u}, std::uint64_t{4294967296u}}) {
        SCOPED_TRACE(largest);
        task_result result;
        result.file_index = 7;
        result.share = 1;
        file_outcome& o = result.outcome;
        o.readable = true;
        o.diagnostics = "Warning: Dislocation in the origin! ";
        o.n_plus = 3;
        o.n_minus = 0;
        o.dislocation_total = 3;
        // -0.0 and a value with every mantissa bit set must survive bit for bit.
        cell_map estimate(1, 3);
        estimate.cells = {-1.0, -0.0, 0.1 + 0.2};
        o.estimates[pair_kind::pp] = estimate;
        configuration_histograms& h = result.share_counts;
        // These totals are the share's own. Its n_minus of 2 differs from the outcome's 0, so
        // swapping the two pairs of totals would fail below.
        h = {each_kind(pair_histogram(2, 3)), 3, 2};
        h.counts[pair_kind::pp](1, 2) = largest;
        h.counts[pair_kind::pm](0, 0) = 1;
        h.counts[pair_kind::mm](1, 0) = 6;
        // A whole file's counts travel as the bytes of their piece; its digest as six doubles.
        result.counts = std::string("piece\0bytes", 11);
        file_digest digest = empty_digest();
        digest.integral[pair_kind::pp] = -0.0;
        digest.near[pair_kind::pp] = 0.1 + 0.2;
        o.digest = digest;

        const std::string bytes = encode_result(result);
        const task_result back = decode_result(bytes);
        EXPECT_EQ(back.file_index, 7u);
        EXPECT_EQ(back.share, 1u);
        EXPECT_FALSE(back.out_of_memory);
        EXPECT_FALSE(back.not_read_here);
        EXPECT_TRUE(back.outcome.readable);
        EXPECT_EQ(back.outcome.diagnostics, o.diagnostics);
        EXPECT_EQ(back.outcome.n_plus, 3u);
        EXPECT_EQ(back.outcome.n_minus, 0u);
        EXPECT_EQ(back.outcome.dislocation_total, 3);
        const std::optional<cell_map>& back_estimate = back.outcome.estimates[pair_kind::pp];
        ASSERT_TRUE(back_estimate.has_value());
        EXPECT_EQ(back_estimate->N_x, 1);
        EXPECT_EQ(back_estimate->N_y, 3);
        // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): -0.0 must stay -0.0
        EXPECT_EQ(
            std::memcmp(back_estimate->cells.data(), estimate.cells.data(), 3 * sizeof(double)), 0);
        // Kinds without an estimate must come back unset, not as an empty map.
        EXPECT_FALSE(back.outcome.estimates[pair_kind::pm].has_value());
        EXPECT_FALSE(back.outcome.estimates[pair_kind::mm].has_value());
        EXPECT_EQ(back.counts, result.counts);
        ASSERT_TRUE(back.outcome.digest.has_value());
        // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): -0.0 and nan bit for bit
        EXPECT_EQ(
            std::memcmp(&back.outcome.digest->integral, &digest.integral, sizeof digest.integral),
            0);
        // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
        EXPECT_EQ(std::memcmp(&back.outcome.digest->near, &digest.near, sizeof digest.near), 0);
        EXPECT_EQ(back.share_counts.n_plus, 3u);
        EXPECT_EQ(back.share_counts.n_minus, 2u);
        for (const pair_kind kind : pair_kinds) {
            // N_y is checked beside the numbers because six counts alone do not tell a 2 by 3 mesh
            // from a 3 by 2 one.
            EXPECT_EQ(back.share_counts.counts[kind].N_y, 3) << kind_name(kind);
            EXPECT_EQ(back.share_counts.counts[kind].counts, h.counts[kind].counts)
                << kind_name(kind);
        }

        EXPECT_THROW(decode_result(bytes.substr(0, bytes.size() - 1)), std::runtime_error);
    }
    // A result with nothing but this flag must also encode and decode, with its other parts left
    // at their defaults.
    task_result left_to_rank_0;
    left_to_rank_0.not_read_here = true;
    const task_result back = decode_result(encode_result(left_to_rank_0));
    EXPECT_TRUE(back.not_read_here);
    EXPECT_FALSE(back.outcome.digest.has_value());
    EXPECT_TRUE(back.counts.empty());
}

}  // namespace
}  // namespace dislocorr
