/*
 * Sends setups, tasks and results through encoding and decoding and compares what comes back.
 * Floating-point data is compared as bytes, since ordinary equality would accept a changed sign of
 * zero. The results are tried on both sides of the limit for four-byte counts, and a truncated
 * message must be refused.
 */
#include "driver/rank_messages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace dislocorr {
namespace {

TEST(RankMessages, SetupCarriesTheGeometryBitForBit) {
    // A length whose derived constants are not exactly representable.
    job_setup setup{make_mesh_geometry(0.1, 3.0, 7, 3), 3, "./dislocorr"};
    const job_setup back = decode_setup(encode_setup(setup));
    // Bit for bit is the point: the same bytes, not equal values.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    EXPECT_EQ(std::memcmp(&back.geometry, &setup.geometry, sizeof setup.geometry), 0);
    EXPECT_EQ(back.threads, 3);
    EXPECT_EQ(back.invocation_name, "./dislocorr");

    // The four values differ from each other, so exchanged fields would show, and the space in the
    // name checks that texts are delimited by length.
    const file_task task = decode_task(encode_task({41, 2, 4, "dir/conf 0001.txt"}));
    EXPECT_EQ(task.file_index, 41u);
    EXPECT_EQ(task.share, 2u);
    EXPECT_EQ(task.share_count, 4u);
    EXPECT_EQ(task.name, "dir/conf 0001.txt");
}

TEST(RankMessages, ResultsKeepEstimatesAndCountsNarrowOrWide) {
    // The first value is the largest that fits in 32 bits and keeps the counts narrow; the second
    // is one more and forces the wide form.
    for (const std::uint64_t largest : {std::uint64_t{4294967295u}, std::uint64_t{4294967296u}}) {
        SCOPED_TRACE(largest);
        task_result result;
        result.file_index = 7;
        result.share = 1;
        file_outcome& o = result.outcome;
        o.readable = true;
        // The trailing space must survive, as the text is carried without trimming.
        o.diagnostics = "Warning: Dislocation in the origin! ";
        o.n_plus = 3;
        o.n_minus = 0;
        o.dislocation_total = 3;
        // -0.0 and a value with every mantissa bit set must survive bit for bit.
        cell_map estimate(1, 3);
        estimate.cells = {-1.0, -0.0, 0.1 + 0.2};
        o.estimates[pair_kind::pp] = estimate;
        configuration_histograms& h = result.share_counts;
        // The sizes 3 and 2 differ from the outcome's 3 and 0, and the 2 by 3 mesh from the
        // estimate's 1 by 3, so a mix-up between the two parts would be noticed.
        h = {each_kind(pair_histogram(2, 3)), 3, 2};
        // One large cell in pp decides the width for pm and mm too, whose small counts must then
        // come back unchanged from eight bytes.
        h.counts[pair_kind::pp](1, 2) = largest;
        h.counts[pair_kind::pm](0, 0) = 1;
        h.counts[pair_kind::mm](1, 0) = 6;

        const std::string bytes = encode_result(result);
        const task_result back = decode_result(bytes);
        EXPECT_EQ(back.file_index, 7u);
        EXPECT_EQ(back.share, 1u);
        EXPECT_FALSE(back.out_of_memory);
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
        // An estimate that was never set must come back absent, not as an empty map.
        EXPECT_FALSE(back.outcome.estimates[pair_kind::pm].has_value());
        EXPECT_FALSE(back.outcome.estimates[pair_kind::mm].has_value());
        EXPECT_EQ(back.share_counts.n_plus, 3u);
        EXPECT_EQ(back.share_counts.n_minus, 2u);
        for (const pair_kind kind : pair_kinds) {
            EXPECT_EQ(back.share_counts.counts[kind].N_y, 3) << kind_name(kind);
            EXPECT_EQ(back.share_counts.counts[kind].counts, h.counts[kind].counts)
                << kind_name(kind);
        }

        // Without its last byte the final count is one byte short, in the narrow form as in the
        // wide one, so the reader throws instead of returning a partial result.
        EXPECT_THROW(decode_result(bytes.substr(0, bytes.size() - 1)), std::runtime_error);
    }
}

}  // namespace
}  // namespace dislocorr
