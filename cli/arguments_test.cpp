#include "cli/arguments.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run/memory_estimate.hpp"

namespace dislocorr {
namespace {

// The parsed command line in one line of text, so that a table row states all of it and a
// failure shows every field at once.
std::string describe(const parse_outcome& outcome) {
    // An error hides everything else, so a row that expects one says nothing about the options or
    // operands gathered before it.
    if (outcome.error) return "error: " + *outcome.error;
    // From here the order of the text is that of these statements, not of the command line:
    // "--errors --blocks=5 1" reads "blocks=5 errors operands: [1]". An expected string has to
    // follow this order.
    const run_options& options = outcome.line.options;
    std::string text;
    if (options.help) text += "help ";
    if (options.version) text += "version ";
    // A value still at its default leaves no trace. That is unambiguous for threads, because the
    // parser refuses "--threads 0", so a 0 here can only mean that the option was not given.
    if (options.threads != 0) text += "threads=" + std::to_string(options.threads) + " ";
    if (options.copy_limit != default_copy_limit) {
        text += "copies=" + std::to_string(options.copy_limit) + " ";
    }
    // The lists are shown in the order the parser stored them, and the tag keeps the separator
    // visible: "--files-from0 - --files-from=a.list" gives "list0=- list=a.list".
    for (const file_list& list : options.files_from) {
        text += (list.separator == list_separator::nul ? "list0=" : "list=") + list.name + " ";
    }
    if (options.columns) {
        text += "columns=" + std::to_string(options.columns->x) + "," +
                std::to_string(options.columns->y) + "," + std::to_string(options.columns->b) + " ";
    }
    if (options.wrap) text += "wrap ";
    if (options.blocks != 0) text += "blocks=" + std::to_string(options.blocks) + " ";
    if (options.groups) text += "groups ";
    if (options.series) text += "series=" + *options.series + " ";
    // std::to_string prints a double with six decimals, so 0.25 appears as "near=0.250000" in the
    // expected text.
    if (options.near) text += "near=" + std::to_string(*options.near) + " ";
    if (options.counts) text += "counts ";
    if (options.like_pairs) text += "like-pairs ";
    if (options.errors) text += "errors ";
    if (options.profiles) text += "profiles ";
    if (options.strict) text += "strict ";
    text += "operands:";
    // The brackets mark where each operand begins and ends, so one operand "1 2" cannot be
    // mistaken for the two operands "1" and "2".
    for (const std::string& operand : outcome.line.operands) text += " [" + operand + "]";
    return text;
}

struct parse_case {
    const char* name;
    std::vector<const char*> arguments;  // after the invocation name
    std::string expected;
};

// Rows come in groups: how words are split, the range of each value, and options that depend on
// each other. Numeric limits are tried on both sides, such as 999999 and 1000000 threads, or
// 2147483648 and 2147483649 copies. An option that needs a value takes the next word whatever it
// looks like, so "--files-from --help" yields a list named "--help" and no help. A flag given a
// value is reported as an unknown option, with the whole word shown.
TEST(parse_command_line, options_operands_and_errors) {
    // Not const, because the rows for malformed column layouts are appended below.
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
         "error: option --threads needs a whole number from 1 to 999999, not '0'"},
        {"negative threads",
         {"--threads", "-2"},
         "error: option --threads needs a whole number from 1 to 999999, not '-2'"},
        {"fractional threads",
         {"--threads=1.5"},
         "error: option --threads needs a whole number from 1 to 999999, not '1.5'"},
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
         "error: option --threads needs a whole number from 1 to 999999, not ''"},
        {"columns and wrap",
         {"--columns", "3,4,5", "--wrap", "1"},
         "columns=3,4,5 wrap operands: [1]"},
        {"columns in any order", {"--columns=5,1,2"}, "columns=5,1,2 operands:"},
        {"wrap takes no value", {"--wrap=1"}, "error: unknown option --wrap=1"},
        {"columns without its value", {"--columns"}, "error: option --columns needs a value"},
        {"blocks with errors", {"--errors", "--blocks=5", "1"}, "blocks=5 errors operands: [1]"},
        {"groups with profiles", {"--groups", "--profiles"}, "groups profiles operands:"},
        {"blocks alone", {"--blocks", "5"}, "error: option --blocks needs --errors or --profiles"},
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
        {"series over a result file",
         {"--series", "./pm_simmet00"},
         "error: option --series needs a name other than those of the result files, not "
         "'./pm_simmet00'"},
        {"series over a profile file",
         {"--series=mm_cut_y00"},
         "error: option --series needs a name other than those of the result files, not "
         "'mm_cut_y00'"},
        {"counts takes no value", {"--counts=yes"}, "error: unknown option --counts=yes"},
        {"largest thread count", {"--threads", "999999"}, "threads=999999 operands:"},
        {"thread count beyond six digits",
         {"--threads", "1000000"},
         "error: option --threads needs a whole number from 1 to 999999, not '1000000'"},
        {"NUL-separated and line lists in their order",
         {"--files-from0", "-", "--files-from=a.list", "--files-from0=b.list", "1"},
         "list0=- list=a.list list0=b.list operands: [1]"},
        {"empty NUL-separated list name",
         {"--files-from0="},
         "error: option --files-from0 needs a file name"},
        {"strict", {"--strict", "1"}, "strict operands: [1]"},
        {"strict takes no value", {"--strict=yes"}, "error: unknown option --strict=yes"},
    };
    // The message up to its opening quote; each row below adds the offending text and the closing
    // quote, so "1,2" is expected to end in "not '1,2'".
    const std::string columns_error =
        "error: option --columns needs three different field numbers X,Y,B from 1 to 999999, "
        "not '";
    // One way to fail for each rule: too few or too many fields, a zero, a repeated number in
    // either position, letters, a blank, an empty field at either end, a sign, a fraction and no
    // text at all. The text also serves as the row's name, which works because a string literal
    // outlives the table.
    for (const char* bad : {"1,2", "1,2,3,4", "0,1,2", "1,1,2", "1,2,2", "a,b,c", "1, 2,3", "1,2,",
                            ",1,2", "-1,2,3", "1.5,2,3", ""}) {
        cases.push_back({bad, {"--columns", bad}, columns_error + bad + "'"});
    }
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser expects the invocation name in front, as main receives it. Unlike main's
        // argv, this vector has no null pointer after its last element, so the parser must stop by
        // the count alone.
        std::vector<const char*> argv = {"prog"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const parse_outcome outcome =
            parse_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(describe(outcome), c.expected);
        // Checked for failing rows as well: the parser has to fill in the invocation name even
        // when it returns an error.
        EXPECT_EQ(outcome.line.invocation_name, "prog");
    }
}

// A list in a file of its own, removed again when the test ends. The name holds the process
// id: the test processes of several builds run side by side and share the temporary directory.
class list_file {
  public:
    // The temporary stream is destroyed at the end of its statement, so the bytes are flushed and
    // the file is closed before a test reads it. Binary mode keeps "\r\n" as written, and a
    // std::string is written by its length, so NUL bytes inside it reach the file too.
    explicit list_file(const std::string& bytes)
        : path_(std::filesystem::temp_directory_path() /
                ("dislocorr_file_list_" + std::to_string(::getpid()) + "_" +
                 std::to_string(next_number_++))) {
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    ~list_file() { std::filesystem::remove(path_); }
    // Each object deletes its path when destroyed. A copy would delete the file while the other
    // object still refers to it.
    list_file(const list_file&) = delete;
    list_file& operator=(const list_file&) = delete;
    std::string name() const { return path_.string(); }

  private:
    // Tells apart the lists made within one process, where the process id is the same for all; the
    // first two end in "_0" and "_1".
    static inline int next_number_ = 0;
    std::filesystem::path path_;
};

TEST(read_file_list, names_by_lines_or_by_nul_bytes) {
    using namespace std::string_literals;
    // The bytes are held as a std::string because a plain C string would end at its first NUL.
    // Rows with NUL bytes need the s suffix on their literal for the same reason.
    struct list_case {
        const char* name;
        std::string bytes;
        list_separator separator;
        std::vector<std::string> names;
    };
    // In the first row the line "\r" becomes empty once its carriage return is dropped and is then
    // skipped, so the dropping has to come before the test for emptiness. The last name counts
    // although no separator follows it. When adding a NUL row, avoid a digit from 0 to 7 right
    // after \0: the compiler would read it as part of the octal escape.
    const list_case cases[] = {
        // Blanks are part of a name; only a line's last carriage return is dropped.
        {"lines",
         "a.txt\n\nb c.txt\r\n\r\n\n d.txt\r\r\nlast.txt",
         list_separator::line_feed,
         {"a.txt", "b c.txt", " d.txt\r", "last.txt"}},
        // As find -print0 writes them: a line feed or carriage return belongs to the name.
        {"NUL-separated",
         "a.txt\0\0new\nline.txt\0cr.txt\r\0last.txt"s,
         list_separator::nul,
         {"a.txt", "new\nline.txt", "cr.txt\r", "last.txt"}},
        {"NUL-separated without NUL", "one name\n", list_separator::nul, {"one name\n"}},
        {"empty", "", list_separator::nul, {}},
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Named, so that the file exists until the end of this pass through the loop; a temporary
        // would delete it before the read.
        const list_file list(c.bytes);
        const file_list_names read = read_file_list({list.name(), c.separator});
        // GoogleTest evaluates the streamed part only when the check fails, that is, when a
        // problem is present, so the dereference never meets an empty optional.
        EXPECT_FALSE(read.problem.has_value()) << *read.problem;
        EXPECT_EQ(read.names, c.names);
    }
}

TEST(read_file_list, refuses_a_list_it_cannot_use) {
    using namespace std::string_literals;
    // Without the s suffix the string would end after "./a.txt", and the file would be an ordinary
    // one-line list with nothing to refuse.
    const list_file nul_list("./a.txt\0./b.txt\0"s);
    const file_list_names by_lines = read_file_list({nul_list.name(), list_separator::line_feed});
    EXPECT_EQ(by_lines.problem.value_or(""),
              "the file list " + nul_list.name() +
                  " holds NUL bytes, as find -print0 writes it: give such a list with "
                  "--files-from0, which reads names separated by NUL bytes");
    // A refused list must yield no names at all, not even those that could be split off before the
    // NUL byte was noticed.
    EXPECT_TRUE(by_lines.names.empty());

    // A path below a regular file cannot be opened, whatever rights the user running the test has.
    const std::string missing = nul_list.name() + "/missing";
    // The failure to open is reported in the same words for both separators.
    for (const list_separator separator : {list_separator::line_feed, list_separator::nul}) {
        EXPECT_EQ(read_file_list({missing, separator}).problem.value_or(""),
                  "unable to read the file list " + missing);
    }
}

// Only words that spell a known option are reported, so "--erors" and "-v" pass as file names.
// With several such words the first is named: "--errors" in the first row, although "--threads"
// follows. The word is quoted whole, including a value attached by "=".
TEST(misplaced_option, an_option_after_the_operands_that_names_no_file) {
    struct misplaced_case {
        const char* name;
        std::vector<const char*> arguments;  // after the invocation name
        std::string expected;                // the message, or "" for none
    };
    const std::string lead = "options come before the operands: '";
    const std::string tail = "' stands after them and names no file";
    const misplaced_case cases[] = {
        {"flags after the files",
         {"1", "1", "16", "16", "a.txt", "--errors", "--threads", "2"},
         lead + "--errors" + tail},
        {"an option with its value",
         {"1", "1", "16", "16", "a.txt", "--threads=2"},
         lead + "--threads=2" + tail},
        {"among the geometry", {"1", "1", "16", "--wrap", "a.txt"}, lead + "--wrap" + tail},
        {"a file that spells an option", {"1", "1", "16", "16", "--profiles"}, ""},
        {"unknown words are file names", {"1", "1", "16", "16", "--erors", "-v"}, ""},
        {"after a double dash", {"--", "1", "1", "16", "16", "--errors"}, ""},
        {"options in their place", {"--errors", "1", "1", "16", "16", "a.txt"}, ""},
    };
    // "--profiles" stands for a file of that name.
    const auto names_a_file = [](const std::string& name) { return name == "--profiles"; };
    for (const misplaced_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char*> argv = {"prog"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const parse_outcome outcome =
            parse_command_line(static_cast<int>(argv.size()), argv.data());
        // ASSERT rather than EXPECT: a line that failed to parse gives misplaced_option nothing
        // meaningful to examine. It leaves the whole test, so later rows are not run.
        ASSERT_FALSE(outcome.error.has_value()) << *outcome.error;
        EXPECT_EQ(misplaced_option(outcome.line, names_a_file).value_or(""), c.expected);
    }
}

// The estimate and the memory available are shown with the fewest decimals, one at least, that
// tell them apart: "0.1 GB ..., more than the 0.1 GB" said nothing.
TEST(memory_shortfall, shows_the_digits_that_tell_the_amounts_apart) {
    // Taken from the estimator instead of written as a number, so the test still holds when the
    // estimate itself changes.
    const std::uint64_t needed = run_memory_estimate(4096, 4096, 1);
    // The expected rendering: gigabytes of 10^9 bytes, rounded by printf to the given number of
    // decimals.
    const auto gigabytes = [](std::uint64_t bytes, int decimals) {
        char text[48];
        std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(bytes) / 1e9);
        return std::string(text);
    };
    // The smaller the gap, the more decimals are needed: 1000000 bytes are 0.001 GB and show by
    // the third decimal at the latest, a single byte by the ninth. The estimate must exceed the
    // largest gap listed, because needed - shortfall is unsigned and would wrap around.
    for (const std::uint64_t shortfall :
         {needed / 2, needed / 50, std::uint64_t{1000000}, std::uint64_t{1000}, std::uint64_t{1}}) {
        SCOPED_TRACE(shortfall);
        // The limit lies below the need by at least one byte in every pass, so a message is always
        // due.
        const std::optional<std::string> message = memory_shortfall(
            4096, 4096, 1, false, memory_limit{needed - shortfall, "physical memory"});
        ASSERT_TRUE(message.has_value());
        // The amounts are cut out of the sentence: 6 and 14 are the lengths of the phrases
        // searched for, and each number runs to the next blank. Rewording either phrase in the
        // message breaks this extraction.
        const std::size_t first = message->find("about ") + 6;
        const std::size_t second = message->find("more than the ") + 14;
        const std::string estimate = message->substr(first, message->find(' ', first) - first);
        const std::string available = message->substr(second, message->find(' ', second) - second);
        EXPECT_NE(estimate, available) << *message;
        // The digits after the point, counted from the text: "0.125" has 5 characters with the
        // point at index 1, giving 5 - 1 - 1 = 3.
        const int decimals = static_cast<int>(estimate.size() - estimate.find('.') - 1);
        // Both amounts must be printed with this same number of decimals and rounded as printf
        // does.
        EXPECT_EQ(estimate, gigabytes(needed, decimals));
        EXPECT_EQ(available, gigabytes(needed - shortfall, decimals));
        // Proves that no fewer decimals would do: with one less, the two amounts print alike. One
        // decimal is the minimum, so there is nothing shorter to compare in that case.
        if (decimals > 1) {
            EXPECT_EQ(gigabytes(needed, decimals - 1), gigabytes(needed - shortfall, decimals - 1));
        }
    }
}

TEST(help_text, starts_with_the_usage_and_names_every_option_and_result_file) {
    const std::string help = help_text("prog");
    // Searching backwards from position 0 can match only at the very start, so the result is 0
    // exactly when the help begins with the usage text.
    EXPECT_EQ(help.rfind(usage_text("prog"), 0), 0u);
    // Matched as substrings, with the placeholder of the value included. This is why "--files-from
    // FILE" and "--files-from0 FILE" both have to be listed: neither contains the other.
    for (const char* word : {"--help",
                             "--version",
                             "--threads N",
                             "--files-from FILE",
                             "--columns X,Y,B",
                             "--wrap",
                             "--max-copies N",
                             "--blocks B",
                             "--groups",
                             "--series FILE",
                             "--near R",
                             "--counts",
                             "--like-pairs",
                             "--files-from0 FILE",
                             "--strict",
                             "pp_counts00",
                             "pp_like00",
                             "'#'",
                             "gzip",
                             "zstd",
                             "\"--\"",
                             "pp00",
                             "pm00",
                             "mm00",
                             "pp_simmet00",
                             "pm_simmet00",
                             "mm_simmet00",
                             "Exit status: 0"}) {
        // The word is streamed because the loop has no trace of its own; EXPECT lets it go on, so
        // one run reports every word that is absent.
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace dislocorr
