/*
 * Checks how records of x, y and b, taken from file text or from rows in memory, become lists of
 * positive and negative unit dislocations, and how the lines of a text are counted. Most tests
 * walk a table of cases: the input goes through read_configuration or read_snapshot with a
 * read_options, and the resulting configuration is compared in its lists, counts and exact
 * diagnostics text. Several tests run the same numbers through both readers, because the two must
 * agree. The counting tests feed line_counter in pieces of different sizes, and the last ones
 * cover the box arithmetic, damaged gzip data and buffer growth. The tests share no state, just
 * the two small helpers at the top.
 */
#include "config/configuration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#ifdef DISLOCORR_WITH_ZLIB
#include <zlib.h>
#endif

namespace dislocorr {
namespace {

// Reads text without a column layout and without wrapping, in a box of 10 by 10. The names "f.txt"
// and "prog" given here reappear in the expected warnings, so changing them breaks the string
// comparisons below.
configuration read(const std::string& text) {
    return read_configuration(text, "f.txt", "prog", read_options{std::nullopt, false, {10, 10}});
}

// The aggregate sets the leading three members and leaves copy_limit at its default, which is then
// overwritten. The other settings equal those of read(), so a difference in the result comes from
// the limit alone.
read_options with_copy_limit(std::uint64_t limit) {
    read_options options{std::nullopt, false, {10, 10}};
    options.copy_limit = limit;
    return options;
}

// A value b yields one unit copy for each whole step, plus one more when the remainder exceeds
// 1e-5; the sign picks the list. So 2.5 gives 3 copies and -0.5 gives one negative copy.
TEST(CopyRule, BurgersValueGivesUnitCopies) {
    struct copy_case {
        const char* b;
        std::size_t plus;
        std::size_t minus;
    };
    // The values around 1e-5 pin the threshold: 1e-5 itself gives no copy, 1.000001 leaves 1e-6
    // and stays at one, while 1.00001 less 1 is a hair above 1e-5 in doubles and gives a second
    // copy.
    const copy_case cases[] = {
        {"1", 1, 0},        {"2", 2, 0},       {"0.5", 1, 0},      {"2.5", 3, 0},
        {"-0.5", 0, 1},     {"-2", 0, 2},      {"1e-5", 0, 0},     {"0", 0, 0},
        {"-1e-5", 0, 0},    {"1.00001", 2, 0}, {"-1.00001", 0, 2}, {"1.00002", 2, 0},
        {"1.000001", 1, 0},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.b);
        // Converting the same characters that go into the text below gives both readers the same
        // double, so the borderline values cannot differ by rounding between them.
        const double row[] = {1, 2, std::strtod(c.b, nullptr)};
        // A snapshot row in memory follows the same rule as the record of a file.
        const configuration from_memory = read_snapshot(
            {row, 3}, "snapshot 0", "prog", read_options{std::nullopt, false, {10, 10}});
        for (const configuration& lists : {read(std::string("1 2 ") + c.b + "\n"), from_memory}) {
            EXPECT_EQ(lists.plus.size(), c.plus);
            EXPECT_EQ(lists.minus.size(), c.minus);
            EXPECT_EQ(lists.dislocation_total, static_cast<int>(c.plus + c.minus));
            // A value too small to make a copy is passed over without a warning, unlike a record
            // at the origin or one with a huge b.
            EXPECT_EQ(lists.diagnostics, "");
        }
    }
}

// Rows are numbered from 0 in the messages, where files count lines from 1. A dropped row does not
// end the reading, but a value that is not finite does, and what was read before it is kept.
TEST(ReadSnapshot, DropsAndStopsAsAFileDoesAndNamesTheRow) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Three numbers a row: row 0 is kept, row 1 lies at the origin, row 2 has b = 2^31, row 3
    // gives two negative copies, row 4 holds the NaN and row 5 must not be reached.
    const std::vector<double> rows = {0.5, 0.5, 1,  0,   0,   -1, 0.2, 0.3, 2147483648.0,
                                      0.1, 0.9, -2, 0.4, nan, 1,  0.7, 0.7, 1};
    const configuration lists =
        read_snapshot({rows, 3}, "snapshot 3", "prog", read_options{std::nullopt, false, {1, 1}});
    // The origin warning ends in a blank instead of a line feed and names no row, so the next
    // warning follows it on the same line.
    EXPECT_EQ(lists.diagnostics,
              "Warning: Dislocation in the origin! "
              "prog warning: snapshot 3: row 2: dislocation with |b| of 2^31 or more dropped\n"
              "prog warning: snapshot 3: reading stopped at row 4: not a finite number\n");
    EXPECT_EQ(lists.plus.size(), 1u);
    EXPECT_EQ(lists.minus.size(), 2u);
    // Rows 0 to 3 count as read, including the two that were dropped; the row that stops the
    // reading does not.
    EXPECT_EQ(lists.records_read, 4);
    EXPECT_TRUE(lists.stopped_early);
    // No rows at all is an ordinary end of input: nothing is read and no early stop is reported.
    const configuration none =
        read_snapshot({{}, 3}, "snapshot 0", "prog", read_options{std::nullopt, false, {1, 1}});
    EXPECT_EQ(none.records_read, 0);
    EXPECT_FALSE(none.stopped_early);
}

// Both readers get the name "f.txt", as the diagnostics are compared as whole strings and contain
// that name.
TEST(ReadSnapshot, ColumnsAndTheBoxRuleAsForAFile) {
    // id, b, y, x: the layout --columns 4,3,2 reads from a file.
    const std::vector<double> rows = {7, 1, 2, -1, 8, -1, 3, 16};
    const char* const text = "7 1 2 -1\n8 -1 3 16\n";
    for (const bool wrap : {false, true}) {
        SCOPED_TRACE(wrap);
        const read_options options{column_layout{4, 3, 2}, wrap, {10, 20}};
        const configuration memory = read_snapshot({rows, 4}, "f.txt", "prog", options);
        const configuration file = read_configuration(text, "f.txt", "prog", options);
        EXPECT_EQ(memory.diagnostics, file.diagnostics);
        ASSERT_EQ(memory.plus.size(), 1u);
        ASSERT_EQ(memory.minus.size(), 1u);
        EXPECT_EQ(memory.plus[0].x, file.plus[0].x);
        EXPECT_EQ(memory.plus[0].y, file.plus[0].y);
        EXPECT_EQ(memory.minus[0].x, file.minus[0].x);
        EXPECT_EQ(memory.minus[0].y, file.minus[0].y);
    }
}

// Two kinds of ending have to be recognised: a line feed for ordinary warnings and a blank for the
// origin warning. Neither ending is part of the message returned, and a last message without one
// is still returned.
TEST(DiagnosticMessages, SplitsTheTextOfStandardErrorIntoWarnings) {
    struct split_case {
        const char* text;
        std::vector<std::string_view> messages;
    };
    const split_case cases[] = {
        {"", {}},
        {"p warning: a\n", {"p warning: a"}},
        {"p warning: a\np warning: b\n", {"p warning: a", "p warning: b"}},
        {"Warning: Dislocation in the origin! p warning: a\n",
         {"Warning: Dislocation in the origin!", "p warning: a"}},
        {"Warning: Dislocation in the origin! Warning: Dislocation in the origin! ",
         {"Warning: Dislocation in the origin!", "Warning: Dislocation in the origin!"}},
        {"p warning: no line feed", {"p warning: no line feed"}},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(diagnostic_messages(c.text), c.messages);
    }
}

// The record with b = 2 becomes two neighbouring entries at (5, 6), which is why plus[1] and
// plus[2] both belong to it. The total counts copies in both lists, 3 + 1, not the three records.
TEST(ReadConfiguration, ListsKeepFileOrderAndCopiesStandTogether) {
    const configuration lists = read("1 2 1\n3 4 -1\n5 6 2\n");
    ASSERT_EQ(lists.plus.size(), 3u);
    EXPECT_EQ(lists.plus[0].x, 1);
    EXPECT_EQ(lists.plus[1].x, 5);
    EXPECT_EQ(lists.plus[2].y, 6);
    ASSERT_EQ(lists.minus.size(), 1u);
    EXPECT_EQ(lists.minus[0].y, 4);
    EXPECT_EQ(lists.dislocation_total, 4);
}

// The position is compared with zero exactly: -0 counts as zero, while y = 1e-9 is enough to keep
// a record. The record with b = 0 is warned about too, so the origin is checked before the number
// of copies matters.
TEST(ReadConfiguration, OriginRecordsAreDroppedWithAWarningEach) {
    const configuration lists = read("0 0 1\n0 0 0\n-0 0 -1\n0 1e-9 1\n");
    EXPECT_EQ(lists.diagnostics,
              "Warning: Dislocation in the origin! Warning: Dislocation in the origin! "
              "Warning: Dislocation in the origin! ");
    EXPECT_EQ(lists.plus.size(), 1u);
    EXPECT_EQ(lists.minus.size(), 0u);
}

// Without a column layout the numbers are taken three at a time wherever the lines break. The
// first line of the spread text holds a single number, which raises the layout warning; this test
// looks at the lists alone.
TEST(ReadConfiguration, LineBreaksCarryNoMeaning) {
    const configuration joined = read("1 2 1 3 4 -1\n");
    const configuration spread = read("1\n2\n1\n3 4\n-1");
    EXPECT_EQ(joined.plus.size(), 1u);
    EXPECT_EQ(spread.plus.size(), 1u);
    EXPECT_EQ(joined.minus.size(), 1u);
    EXPECT_EQ(spread.minus.size(), 1u);
}

// Running out of numbers is a quiet end, even in the middle of a record, whereas text that is no
// number stops the reading with a warning. Both keep the complete records before that point.
TEST(ReadConfiguration, EndsOfInput) {
    struct end_case {
        const char* name;
        const char* text;
        std::size_t plus;
        const char* diagnostics;
    };
    const end_case cases[] = {
        {"empty file", "", 0, ""},
        {"last record without line feed is kept", "1 2 1\n3 4 1", 2, ""},
        {"trailing incomplete record dropped silently", "1 2 1\n3 4\n", 1, ""},
        {"one number left", "1 2 1\n3", 1, ""},
        {"header stops at once", "x y b\n1 2 1\n", 0,
         "prog warning: f.txt: reading stopped at line 1: not a number\n"},
        {"word after records keeps them", "1 2 1\n\n3 4 1\nend\n5 6 1\n", 2,
         "prog warning: f.txt: reading stopped at line 4: not a number\n"},
        {"incomplete exponent", "1 2 1\n1e 2 1\n", 1,
         "prog warning: f.txt: reading stopped at line 2: not a number\n"},
        {"value beyond the double range", "1 2 1\n1e999 2 1\n", 1,
         "prog warning: f.txt: reading stopped at line 2: not a number\n"},
        {"text glued to a number stops the next field", "1 2 1.5abc\n", 2,
         "prog warning: f.txt: reading stopped at line 1: not a number\n"},
        {"decimal comma", "1,5 2 1\n", 0,
         "prog warning: f.txt: reading stopped at line 1: not a number\n"},
        {"carriage returns are white space", "1 2 1\r\n3 4 1\r\n", 2, ""},
        {"binary bytes stop reading", "1 2 1\n\x01\x02", 1,
         "prog warning: f.txt: reading stopped at line 2: not a number\n"},
    };
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.name);
        const configuration lists = read(c.text);
        EXPECT_EQ(lists.plus.size(), c.plus);
        EXPECT_EQ(lists.diagnostics, c.diagnostics);
    }
}

TEST(ReadConfiguration, HugeBurgersValueIsDroppedWithAWarning) {
    const configuration lists = read("1 1 1\n2 2 2147483648\n3 3 -3e9\n4 4 5\n");
    EXPECT_EQ(lists.diagnostics,
              "prog warning: f.txt: line 2: dislocation with |b| of 2^31 or more dropped\n"
              "prog warning: f.txt: line 3: dislocation with |b| of 2^31 or more dropped\n");
    EXPECT_EQ(lists.plus.size(), 6u);
}

// The run with the largest limit tells how many copies a value really makes; the limited run must
// then give either that same number or nothing, with no shortened list. For example, b = 2 + 2e-5
// makes 3 copies, so a limit of 2 drops the record and a limit of 3 keeps it whole.
TEST(ReadConfiguration, CopyLimitDropsExactlyTheRecordsOfMoreCopies) {
    // The limit is tested in one subtraction; the copy loop subtracts one at a time. Values
    // just above a whole number (k + 1.00001e-5 makes k + 1 copies, k + 1e-6 makes k) are where
    // the two could part.
    for (const std::uint64_t limit : {1u, 2u, 3u, 7u}) {
        // Whole parts up to 9 give from 0 to 10 copies, so each of the limits has values on both
        // sides of it.
        for (int whole = 0; whole <= 9; ++whole) {
            for (const double offset : {-0.5, 0.0, 1e-6, 1e-5, 1.00001e-5, 2e-5, 0.5}) {
                for (const double sign : {1.0, -1.0}) {
                    const double b = sign * (whole + offset);
                    char text[64];
                    // Seventeen significant digits bring back the same double when the text is
                    // parsed, so the file record and the row in memory below carry the identical
                    // b.
                    std::snprintf(text, sizeof text, "1 2 %.17g\n", b);
                    SCOPED_TRACE(std::string(text) + " limit " + std::to_string(limit));
                    const configuration unlimited = read_configuration(
                        text, "f.txt", "prog", with_copy_limit(largest_copy_limit));
                    const configuration limited =
                        read_configuration(text, "f.txt", "prog", with_copy_limit(limit));
                    const bool too_many =
                        static_cast<std::uint64_t>(unlimited.dislocation_total) > limit;
                    EXPECT_EQ(limited.dislocation_total,
                              too_many ? 0 : unlimited.dislocation_total);
                    EXPECT_EQ(limited.diagnostics,
                              too_many ? "prog warning: f.txt: line 1: dislocation with |b| of "
                                         "more than " +
                                             std::to_string(limit) +
                                             " copies dropped (see --max-copies)\n"
                                       : "");
                    // A snapshot row in memory meets the same limit.
                    const double row[] = {1, 2, b};
                    const configuration from_memory =
                        read_snapshot({row, 3}, "snapshot 0", "prog", with_copy_limit(limit));
                    EXPECT_EQ(from_memory.dislocation_total, limited.dislocation_total);
                    // Just the presence of a warning is compared, because the wording differs: one
                    // message names a line of f.txt, the other a row of the snapshot.
                    EXPECT_EQ(from_memory.diagnostics.empty(), limited.diagnostics.empty());
                }
            }
        }
    }
}

// Whether anything of a text is a snapshot: a record read, even one that was dropped, or none.
TEST(ReadConfiguration, CountsTheRecordsReadAndWhetherTheReadingStoppedEarly) {
    // The text is a std::string and the layout is optional, so that one table covers both ways of
    // reading: std::nullopt takes numbers three at a time, a column_layout takes one record a
    // line.
    struct records_case {
        const char* name;
        std::string text;
        std::optional<column_layout> columns;
        std::int64_t records;
        bool stopped;
        std::size_t plus;
    };
    // Two loose numbers are no record and no stop, but under a column layout the same short line
    // is a stop. Dropped records still count, hence 3 read with an empty list. The literals are
    // split after \xBF because a hex escape would otherwise take the digit that follows as part of
    // itself.
    const records_case cases[] = {
        {"empty", "", std::nullopt, 0, false, 0},
        {"comments and blank lines", "# x y b\n\n  \n", std::nullopt, 0, false, 0},
        {"two numbers", "1 2\n", std::nullopt, 0, false, 0},
        {"a header", "x y b\n1 2 1\n", std::nullopt, 0, true, 0},
        {"records, then a stop", "1 2 1\n3 4 1\nend\n", std::nullopt, 2, true, 2},
        {"dropped records are read", "0 0 1\n1 1 0\n2 2 3e9\n", std::nullopt, 3, false, 0},
        {"a byte-order mark", "\xEF\xBB\xBF# x y b\n1 2 1\n", std::nullopt, 1, false, 1},
        {"a byte-order mark by columns",
         "\xEF\xBB\xBF"
         "7 1 2 1\n",
         column_layout{2, 3, 4}, 1, false, 1},
        {"a short line by columns", "1 2\n", column_layout{1, 2, 3}, 0, true, 0},
        {"a mark after the start is text",
         "1 2 1\n\xEF\xBB\xBF"
         "3 4 1\n",
         std::nullopt, 1, true, 1},
    };
    for (const records_case& c : cases) {
        SCOPED_TRACE(c.name);
        const configuration lists =
            read_configuration(c.text, "f.txt", "prog", read_options{c.columns, false, {10, 10}});
        EXPECT_EQ(lists.records_read, c.records);
        EXPECT_EQ(lists.stopped_early, c.stopped);
        EXPECT_EQ(lists.plus.size(), c.plus);
    }
}

// Defines which lines count: lines of blanks do, empty lines, comment lines and lines starting
// with a NUL byte do not. A byte-order mark is skipped at the very start of the text, and nowhere
// else.
TEST(CountPass, CountsTheLinesThatCanHoldData) {
    struct count_case {
        const char* name;
        std::string text;
        std::int64_t count;
    };
    // The case with the NUL byte passes its length, 7, since a string built from the bare literal
    // would end at the NUL. The long line exceeds the 255-byte blocks of the fast path, so a line
    // running over several blocks must still count once.
    const count_case cases[] = {
        {"three records", "1 2 1\n3 4 -1\n5 6 2\n", 3},
        {"empty lines do not count", "\n1 2 1\n\n\n3 4 1\n", 2},
        {"blank-only lines count", "   \n\t\n", 2},
        {"last line without line feed counts", "1 2 1\n3 4 1", 2},
        {"CRLF empty-looking lines count", "1 2 1\r\n\r\n", 2},
        {"empty file", "", 0},
        {"line starting with NUL counts as empty", std::string("\0abc\nx\n", 7), 1},
        {"long line counts once", std::string(1000, '7') + "\n" + std::string(300, ' '), 2},
        {"comment lines do not count", "# step 1000\n1 2 1\n#\n3 4 1\n", 2},
        {"blanks before the marker make a comment", " \t# note\n1 2 1\n", 1},
        {"a marker after data does not", "1 2 1 # note\n", 1},
        {"comment without line feed", "1 2 1\n  # end", 1},
        {"CRLF comment", "# note\r\n1 2 1\r\n", 1},
        {"blank line, then a comment", "  \n  #\n", 1},
        {"a byte-order mark before a comment", "\xEF\xBB\xBF# note\n1 2 1\n", 1},
        {"a byte-order mark alone", "\xEF\xBB\xBF", 0},
        {"the start of a mark alone is text", "\xEF\xBB", 1},
        {"the start of a mark before text", "\xEF\xBB# no comment\n", 1},
        {"a mark after the start is text", "1 2 1\n\xEF\xBB\xBF# x\n", 2},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count_lines(c.text), c.count);
        // The count pass hands the text over in pieces; a piece may end anywhere.
        for (std::size_t split = 0; split <= c.text.size(); ++split) {
            line_counter counter;
            counter.add(std::string_view(c.text).substr(0, split));
            counter.add(std::string_view(c.text).substr(split));
            // ASSERT leaves the test at the first bad split, instead of reporting one failure for
            // each further position.
            ASSERT_EQ(counter.count(), c.count) << "split at " << split;
        }
        // With pieces of one character nearly everything goes through the slow path, so this
        // compares it with the fast path used for the whole text.
        line_counter by_character;
        for (const char ch : c.text) by_character.add(std::string_view(&ch, 1));
        EXPECT_EQ(by_character.count(), c.count);
    }
}

// Covers the states in which a text can break off. An open line with data was already added to the
// count and has to be taken off again: "1 2 1\n3 4" goes from 2 to 1. An open line of blanks or an
// open comment was not yet added, so resetting the state is enough, and after a line feed there is
// nothing to drop.
TEST(CountPass, DamagedTextDropsTheLineItStopsIn) {
    struct drop_case {
        const char* text;
        std::int64_t count;
    };
    const drop_case cases[] = {
        {"1 2 1\n3 4", 1}, {"1 2 1\n", 1}, {"1 2 1\n   ", 1}, {"1 2 1\n# c", 1}, {"", 0},
    };
    for (const drop_case& c : cases) {
        SCOPED_TRACE(c.text);
        line_counter counter;
        counter.add(c.text);
        counter.drop_open_line();
        EXPECT_EQ(counter.count(), c.count);
    }
}

// Guards the 64-bit total: 64 pieces of 2^25 lines are 2^31 lines, already more than a 32-bit int
// can hold, and the last piece adds one finished line and one open line.
TEST(CountPass, CountsBeyondTheIntRange) {
    // 2^31 + 2 lines, handed over in the large pieces of a long first file.
    const std::size_t piece_lines = std::size_t{1} << 25;
    // One piece of 64 MiB, two bytes a line, is built once and added again and again, so the test
    // does not need the 4 GiB of the whole text. Each piece ends in a line feed and has no '#',
    // which keeps it on the fast path.
    std::string piece;
    piece.reserve(2 * piece_lines);
    for (std::size_t i = 0; i < piece_lines; ++i) piece += "1\n";
    line_counter counter;
    for (int i = 0; i < 64; ++i) counter.add(piece);
    counter.add("1 2 1\n3 4 1");
    EXPECT_EQ(counter.count(), std::int64_t{2147483650});
}

// A comment line is invisible to the reading, even between the numbers of one record: "3 4", a
// note and then "1" still form the record 3 4 1. The marker has this meaning just at the start of
// a line, after optional blanks; behind data it is text that is not a number and stops the
// reading.
TEST(ReadConfiguration, CommentLinesAreNotRead) {
    struct comment_case {
        const char* name;
        const char* text;
        std::size_t plus;
        const char* diagnostics;
    };
    const comment_case cases[] = {
        {"header line", "# step 1000\n1 2 1\n", 1, ""},
        {"between the numbers of a record", "1 2 1\n3 4\n# note\n1\n", 2, ""},
        {"indented", "  \t# note\n1 2 1\n", 1, ""},
        {"numbers in a comment", "#1 2 1\n3 4 1", 1, ""},
        {"last line without line feed", "1 2 1\n#", 1, ""},
        {"CRLF", "# note\r\n1 2 1\r\n", 1, ""},
        {"a marker after data stops the reading", "1 2 1 # note\n3 4 1\n", 1,
         "prog warning: f.txt: reading stopped at line 1: not a number\n"},
    };
    for (const comment_case& c : cases) {
        SCOPED_TRACE(c.name);
        const configuration lists = read(c.text);
        EXPECT_EQ(lists.plus.size(), c.plus);
        EXPECT_EQ(lists.diagnostics, c.diagnostics);
    }
}

// The warning is a hint and does not stop the reading. It depends on the first line with data
// alone, so comments and blank lines before it are passed over but still counted in the line
// number.
TEST(ReadConfiguration, FirstDataLineOfAnotherLayoutIsFlagged) {
    // The common tail of the expected messages. It starts after the comma, because the part before
    // it varies with the count, including "1 number" against "4 numbers".
    const std::string advice =
        " not 3: the numbers are read three at a time as x y b across lines; give --columns "
        "X,Y,B to read each line's x, y and b from those fields\n";
    struct layout_case {
        const char* name;
        const char* text;
        std::string diagnostics;
    };
    // First lines of 1, 4 and 5 numbers are flagged, while 3 and 6 are not, since 6 numbers are
    // two complete records. The coordinates are close enough, even when grouped wrongly, that no
    // box warning is added to the expected text.
    const layout_case cases[] = {
        {"an extra column", "1 2 1 7\n3 4 1 8\n",
         "prog warning: f.txt: line 1 holds 4 numbers," + advice},
        {"id type x y b", "1 1 2.5 3.5 1\n2 1 4 5 -1\n",
         "prog warning: f.txt: line 1 holds 5 numbers," + advice},
        {"a count line first", "2\n1 2 1\n3 4 1\n",
         "prog warning: f.txt: line 1 holds 1 number," + advice},
        {"after comments and blank lines", "# h\n\n  \n1 2 1 7\n",
         "prog warning: f.txt: line 4 holds 4 numbers," + advice},
        {"two records on a line", "1 2 1 3 4 -1\n", ""},
        {"three numbers", "1 2 1\n", ""},
        {"only the first data line is looked at", "1 2 1\n1 2 1 7\n", ""},
        {"a header of words stops the reading instead", "x y b\n1 2 1 7\n",
         "prog warning: f.txt: reading stopped at line 1: not a number\n"},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.text).diagnostics, c.diagnostics);
    }
}

// Fields are numbered from 1 in the order x, y, b, and the highest one chosen sets how many fields
// a line needs. A line that is too short stops the reading; its missing numbers are not fetched
// from the next line.
TEST(ReadConfiguration, ColumnLayoutReadsOneRecordALine) {
    struct column_case {
        const char* name;
        column_layout layout;
        const char* text;
        std::vector<pos2d> plus;
        std::vector<pos2d> minus;
        const char* diagnostics;
    };
    // With layout {2, 1, 3} the line "2 1 2" gives x = 1, y = 2 and b = 2, hence two copies at (1,
    // 2). A field that was not chosen may hold words, but a chosen one must be a number
    // throughout: "1.5abc" yields no record here, whereas reading without columns accepts the 1.5.
    const column_case cases[] = {
        {"id type x y b", {3, 4, 5}, "1 7 1.5 2.5 1\n2 7 3 4 -1\n", {{1.5, 2.5}}, {{3, 4}}, ""},
        {"fields after b are ignored", {1, 2, 3}, "1 2 1 99 zz\n", {{1, 2}}, {}, ""},
        {"fields in any order", {2, 1, 3}, "2 1 2\n", {{1, 2}, {1, 2}}, {}, ""},
        {"fields before are ignored, words too", {3, 4, 5}, "1 Fe 1 2 1\n", {{1, 2}}, {}, ""},
        {"comments and blank lines are passed over",
         {3, 4, 5},
         "# id type x y b\n\n \t \n1 7 1 2 1\r\n2 7 3 4 1",
         {{1, 2}, {3, 4}},
         {},
         ""},
        {"a record at the origin",
         {3, 4, 5},
         "1 7 0 0 1\n2 7 3 4 1\n",
         {{3, 4}},
         {},
         "Warning: Dislocation in the origin! "},
        {"too few fields",
         {3, 4, 5},
         "1 7 1 2 1\n1 7 3\n5 5 5 5 1\n",
         {{1, 2}},
         {},
         "prog warning: f.txt: reading stopped at line 2: 3 fields, --columns needs 5\n"},
        {"one field",
         {1, 2, 3},
         "# c\n7\n",
         {},
         {},
         "prog warning: f.txt: reading stopped at line 2: 1 field, --columns needs 3\n"},
        {"a chosen field that is not a number",
         {3, 4, 5},
         "1 7 1 2 1\n2 7 x 4 1\n",
         {{1, 2}},
         {},
         "prog warning: f.txt: reading stopped at line 2: field 3 is not a number\n"},
        {"text glued to a number",
         {1, 2, 3},
         "1 2 1.5abc\n",
         {},
         {},
         "prog warning: f.txt: reading stopped at line 1: field 3 is not a number\n"},
    };
    for (const column_case& c : cases) {
        SCOPED_TRACE(c.name);
        const configuration lists =
            read_configuration(c.text, "f.txt", "prog", read_options{c.layout, false, {10, 10}});
        // The sizes are asserted first because the loop indexes the result by the length of the
        // expected list.
        ASSERT_EQ(lists.plus.size(), c.plus.size());
        for (std::size_t i = 0; i < c.plus.size(); ++i) {
            EXPECT_EQ(lists.plus[i].x, c.plus[i].x);
            EXPECT_EQ(lists.plus[i].y, c.plus[i].y);
        }
        ASSERT_EQ(lists.minus.size(), c.minus.size());
        for (std::size_t i = 0; i < c.minus.size(); ++i) {
            EXPECT_EQ(lists.minus[i].x, c.minus[i].x);
            EXPECT_EQ(lists.minus[i].y, c.minus[i].y);
        }
        EXPECT_EQ(lists.dislocation_total,
                  static_cast<std::int64_t>(c.plus.size() + c.minus.size()));
        EXPECT_EQ(lists.diagnostics, c.diagnostics);
    }
}

// The result lies in the half-open range from 0 up to but not including L, and a value already
// inside comes back unchanged.
TEST(PeriodicBox, ReductionIntoTheBox) {
    const double L = 3.7;
    struct reduce_case {
        double v;
        double reduced;
    };
    // Expected values are written as the same floating-point steps, so that they can be compared
    // bit for bit. For -L - 0.5, fmod leaves -0.5 and adding L gives about 3.2. A tiny negative
    // value needs its own treatment, because adding L would round to L, which is outside the
    // range.
    const reduce_case cases[] = {
        {0.0, 0.0},
        {1.25, 1.25},
        {std::nextafter(L, 0.0), std::nextafter(L, 0.0)},  // inside: kept bit for bit
        {L, 0.0},
        {L + 1.25, std::fmod(L + 1.25, L)},
        {-0.5, -0.5 + L},
        {-L - 0.5, std::fmod(-L - 0.5, L) + L},
        {-1e-17, 0.0},  // -1e-17 + L rounds to L, the image of 0
        {1e300, std::fmod(1e300, L)},
    };
    for (const reduce_case& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(reduce_into_box(c.v, L), c.reduced);
    }
    // A fixed seed repeats the same engine sequence in each run, so a failure can be reproduced.
    std::mt19937_64 engine(20240611);
    std::uniform_real_distribution<double> anywhere(-5 * L, 5 * L);
    for (int i = 0; i < 100000; ++i) {
        const double v = anywhere(engine);
        const double r = reduce_into_box(v, L);
        ASSERT_TRUE(r >= 0.0 && r < L) << v;
        // The reduced value must differ from v by a whole number of box lengths. For v = -4.2 and
        // L = 3.7, r is 3.2 and the quotient is -2; the small tolerance allows for rounding in the
        // reduction and the division.
        const double shifts = (v - r) / L;
        ASSERT_NEAR(shifts, std::round(shifts), 1e-12) << v;
    }
}

// A range is beyond a single wrap once its width reaches 1.5 box lengths, the limit included. With
// L = 10, a separation of 14 less one box length is 4, within half a box, but 16 leaves 6.
TEST(PeriodicBox, PositionsBeyondTheSingleWrap) {
    struct range_case {
        const char* name;
        coordinate_range range;
        bool beyond;
    };
    // The width of the last range, 2e308, overflows to infinity in doubles, and the answer must
    // still be that it lies beyond.
    const range_case cases[] = {
        {"within the box", {0, 9.99}, false},
        {"the centred box", {-5, 4.99}, false},
        {"one box length apart", {1, 11}, false},
        {"just under 1.5 box lengths", {0, std::nextafter(15.0, 0.0)}, false},
        {"1.5 box lengths", {0, 15}, true},
        {"two box lengths", {-10, 10}, true},
        {"far beyond the double range apart", {-1e308, 1e308}, true},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(beyond_single_wrap(c.range, 10.0), c.beyond);
    }
}

// Borderline ranges that the rounded test (highest - lowest) - L >= 0.5 L decides wrongly, in
// both directions: -3.22 .. 6.44 of L = 6.44 is exactly 1.5 L wide as doubles, the next two are
// found by comparing with exact rational arithmetic.
TEST(PeriodicBox, SpanOfOneAndAHalfBoxLengthsIsComparedExactly) {
    struct exact_case {
        const char* name;
        coordinate_range range;
        double L;
        bool beyond;
    };
    // The double nearest 6.44 is exactly twice the one nearest 3.22, so the first width is 1.5 L
    // without any rounding. Moving the lower end one representable step towards zero makes the
    // range shorter than the limit and must flip the answer.
    const exact_case cases[] = {
        {"exactly 1.5 L", {-3.22, 6.44}, 6.44, true},
        {"a hair short of 1.5 L", {std::nextafter(-3.22, 0.0), 6.44}, 6.44, false},
        {"just 1.5 L, rounded short", {-4.481163661988776, 5.178836338011225}, 6.44, true},
        {"short of 1.5 L, rounded over", {-0.43276706790505337, 1.0672329320949465}, 1.0, false},
    };
    for (const exact_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(beyond_single_wrap(c.range, c.L), c.beyond);
    }
}

// The box is 10 by 20, so the limits are 15 along x and 30 along y: 1 to 16 and 1 to 31 just reach
// them. Both axes share one warning. With wrapping the positions are reduced instead and nothing
// is reported.
TEST(ReadConfiguration, PositionsTooFarApartAreFlaggedOrWrapped) {
    const std::string consequence =
        "): some separations are clamped into the edge cells instead of wrapped to the nearest "
        "image (--wrap reduces the positions into the box)\n";
    struct box_case {
        const char* name;
        const char* text;
        bool wrap;
        std::string diagnostics;
        std::vector<pos2d> plus;
    };
    // A record that makes no copies must not widen the range: (30, 30) with b = 0 would otherwise
    // lie 29 from (1, 1) and be flagged. In the wrapped case x = -1 becomes 9, y = 22 becomes 2
    // and x = 16 becomes 6.
    const box_case cases[] = {
        {"along x",
         "1 1 1\n16 2 1\n",
         false,
         "prog warning: f.txt: positions along x lie 1.5 box lengths or more apart (x from 1 to "
         "16, L_x = 10" +
             consequence,
         {{1, 1}, {16, 2}}},
        {"along both axes, once",
         "1 1 1\n16 31 1\n",
         false,
         "prog warning: f.txt: positions along x and y lie 1.5 box lengths or more apart (x from "
         "1 to 16, L_x = 10; y from 1 to 31, L_y = 20" +
             consequence,
         {{1, 1}, {16, 31}}},
        {"the centred box convention",
         "-4.9 -4.9 1\n4.9 4.9 1\n",
         false,
         "",
         {{-4.9, -4.9}, {4.9, 4.9}}},
        {"shifted by one box length", "1 1 1\n12 3 1\n", false, "", {{1, 1}, {12, 3}}},
        {"dropped records do not count",
         "0 0 1\n30 30 0\n1 1 1\n",
         false,
         "Warning: Dislocation in the origin! ",
         {{1, 1}}},
        {"wrapped", "-1 22 1\n16 2 1\n", true, "", {{9, 2}, {6, 2}}},
    };
    for (const box_case& c : cases) {
        SCOPED_TRACE(c.name);
        const configuration lists = read_configuration(
            c.text, "f.txt", "prog", read_options{std::nullopt, c.wrap, {10, 20}});
        EXPECT_EQ(lists.diagnostics, c.diagnostics);
        ASSERT_EQ(lists.plus.size(), c.plus.size());
        for (std::size_t i = 0; i < c.plus.size(); ++i) {
            EXPECT_EQ(lists.plus[i].x, c.plus[i].x);
            EXPECT_EQ(lists.plus[i].y, c.plus[i].y);
        }
    }
}

TEST(LoadFile, DamagedDataKeepsOnlyTheWholeLinesBeforeIt) {
#ifdef DISLOCORR_WITH_ZLIB
    // A gzip stream flushed after "1 2 1\n3 4 2.5" and cut there: the cut line would be read as a
    // record with b = 2.5 where the file says 2.55.
    const std::string head = "1 2 1\n3 4 2.5";
    const std::string tail = "5\n5 6 1\n";
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    ASSERT_EQ(Z_OK, deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
    std::string compressed(1024, '\0');
    // Each call appends after the bytes already produced, found through total_out, and returns the
    // compressed length so far. The buffer keeps its fixed size, so the pointers into it stay
    // valid, and the const_cast serves zlib's input pointer, which is not const.
    const auto deflate_text = [&](const std::string& text, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream.avail_in = static_cast<uInt>(text.size());
        stream.next_out = reinterpret_cast<Bytef*>(compressed.data() + stream.total_out);
        stream.avail_out = static_cast<uInt>(compressed.size() - stream.total_out);
        deflate(&stream, flush);
        return static_cast<std::size_t>(stream.total_out);
    };
    // A full flush writes out all pending output up to a byte boundary, so the first cut bytes
    // decompress to the whole of head though the stream has no end.
    const std::size_t cut = deflate_text(head, Z_FULL_FLUSH);
    const std::size_t whole = deflate_text(tail, Z_FINISH);
    deflateEnd(&stream);

    // The uncut stream comes first as a control: it shows that the compressed bytes are sound, so
    // the outcome for the shorter one is due to the cut.
    const file_text complete =
        decompressed_text(file_contents{compressed.substr(0, whole), compression::gzip, false});
    EXPECT_EQ(complete.text, head + tail);
    EXPECT_EQ(complete.status.problem, "");

    const file_text damaged =
        decompressed_text(file_contents{compressed.substr(0, cut), compression::gzip, false});
    EXPECT_EQ(damaged.text, "1 2 1\n");
    EXPECT_TRUE(damaged.status.cut_short);
    EXPECT_EQ(damaged.status.problem, "reading stopped at line 2: gzip data cut off");
#else
    // Reported as skipped, so that a build without zlib does not appear to have passed this check.
    GTEST_SKIP() << "this build reads no gzip data";
#endif
}

// The capacity doubles, but becomes at least what is needed and at most what is available; if the
// need itself does not fit, std::bad_alloc is thrown. From 100 with 150 needed, doubling gives
// 200, which 160 available bytes cap at 160, while 120 available bytes are too few.
TEST(LoadFile, BufferGrowthStaysWithinTheMemoryAvailable) {
    struct growth_case {
        std::size_t capacity;
        std::size_t needed;
        std::uint64_t available;
        std::size_t grown;  // 0: std::bad_alloc
    };
    const growth_case cases[] = {
        {0, 10, 1000, 10},    {10, 11, 1000, 20},   {100, 150, 120, 0},
        {100, 150, 160, 160}, {100, 150, 150, 150}, {0, 0, 0, 0 + 0},
    };
    for (const growth_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " " + std::to_string(c.needed) + " " +
                     std::to_string(c.available));
        // A grown value of 0 stands for the exception just when something was needed; in the last
        // case nothing is needed and 0 is the expected result itself.
        if (c.grown == 0 && c.needed != 0) {
            EXPECT_THROW(grown_capacity(c.capacity, c.needed, c.available), std::bad_alloc);
        } else {
            EXPECT_EQ(grown_capacity(c.capacity, c.needed, c.available), c.grown);
        }
    }
}

}  // namespace
}  // namespace dislocorr
