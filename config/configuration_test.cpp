#include "config/configuration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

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
        const double row[] = {1, 2, std::strtod(c.b, nullptr)};
        // A snapshot row in memory follows the same rule as the record of a file.
        for (const configuration& lists :
             {read(std::string("1 2 ") + c.b + "\n"), read_snapshot(row, "snapshot 0", "prog")}) {
            EXPECT_EQ(lists.plus.size(), c.plus);
            EXPECT_EQ(lists.minus.size(), c.minus);
            EXPECT_EQ(lists.dislocation_total, static_cast<int>(c.plus + c.minus));
            EXPECT_EQ(lists.diagnostics, "");
        }
    }
}

TEST(ReadSnapshot, DropsAndStopsAsAFileDoesAndNamesTheRow) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> rows = {0.5, 0.5, 1,  0,   0,   -1, 0.2, 0.3, 2147483648.0,
                                      0.1, 0.9, -2, 0.4, nan, 1,  0.7, 0.7, 1};
    const configuration lists = read_snapshot(rows, "snapshot 3", "prog");
    EXPECT_EQ(lists.diagnostics,
              "Warning: Dislocation in the origin! "
              "prog warning: snapshot 3: row 2: dislocation with |b| of 2^31 or more dropped\n"
              "prog warning: snapshot 3: reading stopped at row 4: not a finite number\n");
    EXPECT_EQ(lists.plus.size(), 1u);
    EXPECT_EQ(lists.minus.size(), 2u);
}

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
