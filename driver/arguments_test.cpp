/*
 * Tests the command line parser, the file list reader and the help text. Parser cases are rows of
 * a table: describe flattens each outcome into one string, which is compared with the row's
 * expected string, so a new case usually needs just a new row. The file list test writes a
 * temporary file and reads it back, and the help test looks for fixed words in the text.
 */
#include "driver/arguments.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace dislocorr {
namespace {

// The parsed command line in one line of text, so that a table row states all of it and a
// failure shows every field at once.
std::string describe(const parse_outcome& outcome) {
    // An error hides everything else, so error rows say nothing about the options or operands
    // gathered before it.
    if (outcome.error) return "error: " + *outcome.error;
    const run_options& options = outcome.line.options;
    std::string text;
    if (options.help) text += "help ";
    if (options.version) text += "version ";
    // Zero stands for no thread count given and is left out, which keeps rows that do not concern
    // threads short.
    if (options.threads != 0) text += "threads=" + std::to_string(options.threads) + " ";
    // Shown only when it differs from the default, so a row that passes the default explicitly
    // would look the same as one that passes nothing.
    if (options.copy_limit != default_copy_limit) {
        text += "copies=" + std::to_string(options.copy_limit) + " ";
    }
    // Listed in stored order, which lets a row check that repeated lists keep the order of the
    // command line.
    for (const std::string& list : options.files_from) text += "list=" + list + " ";
    if (options.columns) {
        text += "columns=" + std::to_string(options.columns->x) + "," +
                std::to_string(options.columns->y) + "," + std::to_string(options.columns->b) + " ";
    }
    if (options.wrap) text += "wrap ";
    if (options.blocks != 0) text += "blocks=" + std::to_string(options.blocks) + " ";
    if (options.groups) text += "groups ";
    if (options.series) text += "series=" + *options.series + " ";
    // std::to_string prints six decimals, so 0.25 is expected as "near=0.250000" in the table.
    if (options.near) text += "near=" + std::to_string(*options.near) + " ";
    if (options.counts) text += "counts ";
    if (options.like_pairs) text += "like-pairs ";
    if (options.errors) text += "errors ";
    if (options.profiles) text += "profiles ";
    // Printed even without operands, so an outcome with nothing set reads "operands:". The
    // brackets keep an operand that is empty or contains blanks distinguishable from its
    // neighbours.
    text += "operands:";
    for (const std::string& operand : outcome.line.operands) text += " [" + operand + "]";
    return text;
}

// The arguments are plain pointers, so the strings behind them must outlive the table; the rows
// use string literals. The expected text is a std::string because some rows build it at run time.
struct parse_case {
    const char* name;
    std::vector<const char*> arguments;  // after the invocation name
    std::string expected;
};

TEST(parse_command_line, options_operands_and_errors) {
    // Not const, because the rows for malformed column lists are appended after the table.
    std::vector<parse_case> cases = {
        {"plain command line", {"1", "2", "3", "4", "a.txt"}, "operands: [1] [2] [3] [4] [a.txt]"},
        {"no arguments", {}, "operands:"},
        {"help", {"--help"}, "help operands:"},
        {"version before operands", {"--version", "1", "1"}, "version operands: [1] [1]"},
        {"threads as two words", {"--threads", "4", "1"}, "threads=4 operands: [1]"},
        {"threads with equals", {"--threads=12"}, "threads=12 operands:"},
        {"repeated file lists keep their order",
         {"--files-from", "b.list", "--files-from=a.list", "--files-from", "-", "1"},
         "list=b.list list=a.list list=- operands: [1]"},
        {"a value may look like an option", {"--files-from", "--help"}, "list=--help operands:"},
        {"double dash ends the options",
         {"--version", "--", "--help", "1"},
         "version operands: [--help] [1]"},
        {"options stop at the first operand",
         {"1", "--help", "--bogus"},
         "operands: [1] [--help] [--bogus]"},
        {"single dash words are operands", {"-1", "-h", "-"}, "operands: [-1] [-h] [-]"},
        {"unknown option", {"--bogus", "1", "2", "3", "4", "a"}, "error: unknown option --bogus"},
        {"unknown option after a good one",
         {"--help", "--verbose"},
         "error: unknown option --verbose"},
        {"a flag takes no value", {"--help=yes"}, "error: unknown option --help=yes"},
        {"near miss of an option name", {"--thread", "2"}, "error: unknown option --thread"},
        {"threads without its value", {"--threads"}, "error: option --threads needs a value"},
        {"file list without its value",
         {"--files-from"},
         "error: option --files-from needs a value"},
        {"empty file list name", {"--files-from="}, "error: option --files-from needs a file name"},
        {"empty file list name as a word",
         {"--files-from", "", "1"},
         "error: option --files-from needs a file name"},
        {"zero threads",
         {"--threads", "0"},
         "error: option --threads needs a whole number of at least 1, not '0'"},
        {"negative threads",
         {"--threads", "-2"},
         "error: option --threads needs a whole number of at least 1, not '-2'"},
        {"fractional threads",
         {"--threads=1.5"},
         "error: option --threads needs a whole number of at least 1, not '1.5'"},
        {"copy limit", {"--max-copies", "7", "1"}, "copies=7 operands: [1]"},
        {"largest copy limit", {"--max-copies=2147483648"}, "copies=2147483648 operands:"},
        {"copy limit beyond 2^31",
         {"--max-copies=2147483649"},
         "error: option --max-copies needs a whole number from 1 to 2147483648, not '2147483649'"},
        {"zero copies",
         {"--max-copies", "0"},
         "error: option --max-copies needs a whole number from 1 to 2147483648, not '0'"},
        {"copy limit in exponent form",
         {"--max-copies", "1e6"},
         "error: option --max-copies needs a whole number from 1 to 2147483648, not '1e6'"},
        {"empty thread count",
         {"--threads="},
         "error: option --threads needs a whole number of at least 1, not ''"},
        {"columns and wrap",
         {"--columns", "3,4,5", "--wrap", "1"},
         "columns=3,4,5 wrap operands: [1]"},
        {"columns in any order", {"--columns=5,1,2"}, "columns=5,1,2 operands:"},
        {"wrap takes no value", {"--wrap=1"}, "error: unknown option --wrap=1"},
        {"columns without its value", {"--columns"}, "error: option --columns needs a value"},
        {"blocks with errors", {"--errors", "--blocks=5", "1"}, "blocks=5 errors operands: [1]"},
        {"groups with profiles", {"--groups", "--profiles"}, "groups profiles operands:"},
        {"blocks alone",
         {"--blocks", "5"},
         "error: option --blocks needs --errors or --profiles"},
        {"groups alone", {"--groups"}, "error: option --groups needs --errors or --profiles"},
        {"blocks and groups",
         {"--errors", "--blocks", "2", "--groups"},
         "error: options --blocks and --groups exclude each other"},
        {"zero blocks",
         {"--errors", "--blocks", "0"},
         "error: option --blocks needs a whole number of at least 1, not '0'"},
        {"series, near, counts and like pairs",
         {"--series", "s t.txt", "--near=0.25", "--counts", "--like-pairs"},
         "series=s t.txt near=0.250000 counts like-pairs operands:"},
        {"near needs a disc to apply to",
         {"--near", "0.25"},
         "error: option --near needs --series or --errors"},
        {"near must be positive",
         {"--series", "s", "--near", "0"},
         "error: option --near needs a positive length, not '0'"},
        {"near must be a number",
         {"--series", "s", "--near", "1cm"},
         "error: option --near needs a positive length, not '1cm'"},
        {"empty series name", {"--series="}, "error: option --series needs a file name"},
        {"counts takes no value", {"--counts=yes"}, "error: unknown option --counts=yes"},
    };
    // Shared start of the expected messages; each row adds its own value and the closing quote, so
    // "1,2" is expected to end in "not '1,2'".
    const std::string columns_error =
        "error: option --columns needs three different field numbers X,Y,B (1 or more), not '";
    // Covers too few and too many fields, zero, repeated numbers, letters, a blank, an empty field
    // at either end, a sign, a fraction and an empty value. The value doubles as the row's name.
    for (const char* bad : {"1,2", "1,2,3,4", "0,1,2", "1,1,2", "1,2,2", "a,b,c", "1, 2,3", "1,2,",
                            ",1,2", "-1,2,3", "1.5,2,3", ""}) {
        cases.push_back({bad, {"--columns", bad}, columns_error + bad + "'"});
    }
    for (const parse_case& c : cases) {
        // Adds the row's name to a failure message, since all rows fail at the same source line.
        SCOPED_TRACE(c.name);
        // The parser starts reading at index 1, so a row's arguments have to follow an invocation
        // name.
        std::vector<const char*> argv = {"prog"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const parse_outcome outcome =
            parse_command_line(static_cast<int>(argv.size()), argv.data());
        // EXPECT rather than ASSERT, so that one failing row does not hide the results of those
        // after it.
        EXPECT_EQ(describe(outcome), c.expected);
        // Holds for error rows too, because the parser stores the name before it looks at any
        // option.
        EXPECT_EQ(outcome.line.invocation_name, "prog");
    }
}

TEST(read_file_list, skips_empty_lines_and_drops_carriage_returns) {
    const std::filesystem::path list =
        std::filesystem::temp_directory_path() /
        ("dislocorr_file_list_" +
         std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    {
        // The inner block closes the stream, which flushes the text to disk before it is read
        // back. Binary mode keeps the line ends exactly as written.
        std::ofstream out(list, std::ios::binary);
        // Blanks are part of a name; only a line's last carriage return is dropped.
        out << "a.txt\n\nb c.txt\r\n\r\n\n d.txt\r\r\nlast.txt";
    }
    const std::optional<std::vector<std::string>> names = read_file_list(list.string());
    // Removed before the checks, so that a failed ASSERT, which leaves the test at once, does not
    // leave the file behind.
    std::filesystem::remove(list);
    // ASSERT is needed here because the next check dereferences the optional.
    ASSERT_TRUE(names.has_value());
    // The empty line, the line with only a carriage return and the empty one after it vanish. "
    // d.txt" had two carriage returns and keeps one, and "last.txt" is read although no newline
    // follows it.
    EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "b c.txt", " d.txt\r", "last.txt"}));

    // The parent of this path was the list file, now removed, so opening it must fail and give an
    // empty optional rather than an empty list.
    EXPECT_FALSE(read_file_list((list / "missing").string()).has_value());
}

TEST(help_text, starts_with_the_usage_and_names_every_option_and_result_file) {
    const std::string help = help_text("prog");
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the help begins with the usage text.
    EXPECT_EQ(help.rfind(usage_text("prog"), 0), 0u);
    for (const char* word :
         {"--help", "--version", "--threads N", "--files-from FILE", "--columns X,Y,B", "--wrap",
          "--max-copies N", "--blocks B", "--groups", "--series FILE", "--near R", "--counts",
          "--like-pairs", "pp_counts00", "pp_like00", "'#'", "gzip", "zstd", "\"--\"", "pp00", "pm00", "mm00", "pp_simmet00",
          "pm_simmet00", "mm_simmet00", "Exit status: 0"}) {
        // Looks for plain substrings, so an entry such as "--threads N" fixes the placeholder and
        // the single blank as well as the option. The word is streamed to show which one is
        // absent.
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace dislocorr
