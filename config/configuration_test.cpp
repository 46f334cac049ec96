#include "config/configuration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace dislocorr {
namespace {

configuration read(const std::string& text) {
    return read_configuration(text, "f.txt", "prog");
}

TEST(CopyRule, BurgersValueGivesUnitCopies) {
    struct copy_case {
        const char* b;
        std::size_t plus;
        std::size_t minus;
    };
    const copy_case cases[] = {
        {"1", 1, 0},        {"2", 2, 0},       {"0.5", 1, 0},      {"2.5", 3, 0},
        {"-0.5", 0, 1},     {"-2", 0, 2},      {"1e-5", 0, 0},     {"0", 0, 0},
        {"-1e-5", 0, 0},    {"1.00001", 2, 0}, {"-1.00001", 0, 2}, {"1.00002", 2, 0},
        {"1.000001", 1, 0},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.b);
        const configuration lists = read(std::string("1 2 ") + c.b + "\n");
        EXPECT_EQ(lists.plus.size(), c.plus);
        EXPECT_EQ(lists.minus.size(), c.minus);
        EXPECT_EQ(lists.dislocation_total, static_cast<int>(c.plus + c.minus));
        EXPECT_EQ(lists.diagnostics, "");
    }
}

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

TEST(ReadConfiguration, OriginRecordsAreDroppedWithAWarningEach) {
    const configuration lists = read("0 0 1\n0 0 0\n-0 0 -1\n0 1e-9 1\n");
    EXPECT_EQ(lists.diagnostics,
              "Warning: Dislocation in the origin! Warning: Dislocation in the origin! "
              "Warning: Dislocation in the origin! ");
    EXPECT_EQ(lists.plus.size(), 1u);
    EXPECT_EQ(lists.minus.size(), 0u);
}

TEST(ReadConfiguration, LineBreaksCarryNoMeaning) {
    const configuration joined = read("1 2 1 3 4 -1\n");
    const configuration spread = read("1\n2\n1\n3 4\n-1");
    EXPECT_EQ(joined.plus.size(), 1u);
    EXPECT_EQ(spread.plus.size(), 1u);
    EXPECT_EQ(joined.minus.size(), 1u);
    EXPECT_EQ(spread.minus.size(), 1u);
}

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

TEST(ReadConfiguration, CopyLimitDropsExactlyTheRecordsOfMoreCopies) {
    // The limit is tested in one subtraction; the copy loop subtracts one at a time. Values
    // just above a whole number (k + 1.00001e-5 makes k + 1 copies, k + 1e-6 makes k) are where
    // the two could part.
    for (const std::uint64_t limit : {1u, 2u, 3u, 7u}) {
        for (int whole = 0; whole <= 9; ++whole) {
            for (const double offset : {-0.5, 0.0, 1e-6, 1e-5, 1.00001e-5, 2e-5, 0.5}) {
                for (const double sign : {1.0, -1.0}) {
                    const double b = sign * (whole + offset);
                    char text[64];
                    std::snprintf(text, sizeof text, "1 2 %.17g\n", b);
                    SCOPED_TRACE(std::string(text) + " limit " + std::to_string(limit));
                    const configuration unlimited =
                        read_configuration(text, "f.txt", "prog", largest_copy_limit);
                    const configuration limited = read_configuration(text, "f.txt", "prog", limit);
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
                }
            }
        }
    }
}

TEST(CountPass, CountsNonEmptyLines) {
    struct count_case {
        const char* name;
        std::string text;
        int count;
    };
    const count_case cases[] = {
        {"three records", "1 2 1\n3 4 -1\n5 6 2\n", 3},
        {"empty lines do not count", "\n1 2 1\n\n\n3 4 1\n", 2},
        {"blank-only lines count", "   \n\t\n", 2},
        {"last line without line feed counts", "1 2 1\n3 4 1", 2},
        {"CRLF empty-looking lines count", "1 2 1\r\n\r\n", 2},
        {"empty file", "", 0},
        {"line starting with NUL counts as empty", std::string("\0abc\nx\n", 7), 1},
        {"long line counts once", std::string(1000, '7') + "\n" + std::string(300, ' '), 2},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count_nonempty_lines(c.text), c.count);
    }
}

}  // namespace
}  // namespace dislocorr
