/*
 * Turns the words of the command line into checked settings, and the lists named there into file
 * names. parse_command_line reads options and operands and checks which options go together, but
 * leaves the operands as text. convert_geometry makes numbers of the first of them, and
 * window_on_mesh can judge a --window only afterwards, since it needs the finished mesh.
 * misplaced_option looks through the operands of a parsed line, and read_file_list opens one list
 * at a time. Errors come back as text or as an empty optional; nothing here prints or ends the
 * program, so the caller must test each result before using its values.
 */
#include "cli/arguments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <utility>

#include "common/number_format.hpp"
#include "common/version.hpp"
#include "output/profile_files.hpp"

namespace dislocorr {
namespace {

// Both bounds are themselves allowed. Their squares, 1e-300 and 1e300, are still normal doubles.
// The message in geometry_error spells the two values out and has to change with them.
constexpr double smallest_length = 1e-150;
constexpr double largest_length = 1e150;

// NaN fails both comparisons and infinity the upper one, so neither needs a test of its own.
bool length_in_range(double length) {
    return length >= smallest_length && length <= largest_length;
}

bool cell_count_in_range(double count) {
    // Compared before the conversion, which is undefined outside the int range.
    return count >= 1.0 && count < 2147483648.0;
}

// Six digits: the bound of --threads and of a field number of --columns.
constexpr int largest_thread_count = 999999;
// This constant and the one above serve the error messages only. The limit itself is the length
// test of six characters in parse_thread_count, so a new bound must be set in both places.
constexpr int largest_field_number = largest_thread_count;

// Reads a whole number from 1 to 999999 written in digits alone: a sign, a blank or a decimal
// point gives nullopt. The sectors of --ring, the field numbers of --columns and the --blocks
// value go through here too, so a change for threads changes them all.
std::optional<int> parse_thread_count(std::string_view text) {
    // Six digits reach 999999 at most, so the sum below cannot overflow an int. Leading zeros
    // count as characters: "000008" gives 8, but "0000008" is refused.
    if (text.empty() || text.size() > 6) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // Zero is the one value that digits alone can still give below the range.
    if (value < 1) return std::nullopt;
    return value;
}

// A field number of --columns: digits only, 1 to 999999.
std::optional<int> parse_field_number(std::string_view text) {
    // Shares the parser of the thread count, whose range of 1 to 999999 is the one wanted here.
    return parse_thread_count(text);
}

// The same digit reading as parse_thread_count, in 64 bits and with a bound that is not a power of
// ten, so the length test alone cannot settle it.
std::optional<std::uint64_t> parse_copy_limit(std::string_view text) {
    // Ten digits reach 9999999999, far inside 64 bits. The length test therefore prevents
    // overflow, and the comparison after the loop sets the real limit.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value < 1 || value > largest_copy_limit) return std::nullopt;
    return value;
}

// Every option of the command line, and whether it takes a value; an option added here is also
// known after the operands, where it is refused.
struct option_spec {
    // Written with its dashes, as split_option returns it.
    std::string_view name;
    bool takes_value;
};
// A new option needs a branch in parse_command_line as well. Without one, a flag is refused there
// as unknown, and an option with a value falls through to the last branch and is taken for a file
// list.
constexpr option_spec known_options[] = {
    {"--help", false},       {"--version", false}, {"--threads", true},     {"--files-from", true},
    {"--files-from0", true}, {"--errors", false},  {"--profiles", false},   {"--ring", true},
    {"--columns", true},     {"--wrap", false},    {"--max-copies", true},  {"--strict", false},
    {"--window", true},      {"--blocks", true},   {"--groups", false},     {"--series", true},
    {"--near", true},        {"--counts", false},  {"--like-pairs", false},
};

// Names must match in full; abbreviations such as "--thread" are not found. The pointer leads into
// the constant table and stays valid for the whole run; nullptr means an unknown name.
const option_spec* find_option(std::string_view name) {
    for (const option_spec& option : known_options) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

// Splits "--name=value" into name and value; "--name" alone has no inline value.
struct option_word {
    // Both views point into the word given to split_option, which must outlive them.
    std::string_view name;
    // Unset for "--name" but set and empty for "--name=", so parse_command_line takes the next
    // word as the value only in the first case.
    std::optional<std::string_view> inline_value;
};
// The first '=' divides the word, so a value may hold more of them: "--series=a=b" gives the name
// "--series" and the value "a=b".
option_word split_option(std::string_view word) {
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) return {word, std::nullopt};
    return {word.substr(0, equals), word.substr(equals + 1)};
}

// The whole text as a finite decimal number, nothing before or after it.
std::optional<double> parse_exact_number(std::string_view text) {
    // from_chars ignores the locale and accepts neither leading blanks nor a plus sign. It does
    // read "inf" and "nan", hence the isfinite test, and it stops at the first character that does
    // not fit: for "0.5x" stop lies before end and the text is refused. A number too large for a
    // double sets error.
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Whether name, in the working directory, is one of the files a run may write besides the series.
bool names_a_result_file(const std::string& name) {
    // "./pp00" names the same file as "pp00", so a leading "./" is dropped before the comparison.
    const std::string plain = name.rfind("./", 0) == 0 ? name.substr(2) : name;
    for (const char* stem : {"pp", "mm", "pm"}) {
        for (const char* end : {"00", "_simmet00", "_err00", "_simmet_err00", "_counts00",
                                "_like00", "_like_simmet00"}) {
            // Each of the three stems is tried with each of the seven endings, 21 names in all,
            // whatever options were given: --series pp_err00 is refused even without --errors.
            if (plain == std::string(stem) + end) return true;
        }
    }
    // The profile names come from the code for the profile files, so they need no second list
    // here.
    const std::vector<std::string> profiles = profile_file_names();
    return std::ranges::find(profiles, plain) != profiles.end();
}

}  // namespace

// Cuts at the first two commas: "0,0.25,8" gives inner 0, outer 0.25 and 8 sectors. A third comma
// would stay in the text of the sectors, where parse_thread_count refuses it.
std::optional<profile_ring> parse_ring(std::string_view text) {
    const std::size_t first = text.find(',');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = text.find(',', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::optional<double> inner = parse_exact_number(text.substr(0, first));
    const std::optional<double> outer =
        parse_exact_number(text.substr(first + 1, second - first - 1));
    const std::optional<int> sectors = parse_thread_count(text.substr(second + 1));
    if (!inner || !outer || !sectors) return std::nullopt;
    // The inner length may be 0 but must lie below the outer one, so an empty ring cannot get
    // through. The lower bound of one sector was already kept by parse_thread_count; 3600 sectors
    // are a tenth of a degree each.
    if (!(*inner >= 0.0 && *inner < *outer) || *sectors > 3600) return std::nullopt;
    return profile_ring{*inner, *outer, *sectors};
}

// Works in three steps: options up to the first word without leading dashes or up to "--", then
// all remaining words as operands, then the rules between options. The first error ends the
// parsing and leaves the line half filled, so the line counts only when outcome.error is unset.
// --help and --version merely set flags; an error elsewhere on the line is still reported beside
// them. A repeated option overwrites its earlier value, except the file lists, which add up.
parse_outcome parse_command_line(int argc, const char* const* argv) {
    parse_outcome outcome;
    command_line& line = outcome.line;
    // argc may be 0, and argv[0] is then a null pointer that must not become a string.
    line.invocation_name = argc > 0 ? argv[0] : "dislocorr";
    int i = 1;
    while (i < argc) {
        const std::string_view word = argv[i];
        // Only two dashes make an option. "-5" or a lone "-" ends the options and becomes an
        // operand, so a negative length reaches geometry_error and is refused there with its own
        // message.
        if (word.substr(0, 2) != "--") break;
        // The word is consumed before it is looked at, so a "--" that ends the options does not
        // land among the operands.
        ++i;
        if (word == "--") break;
        const option_word option = split_option(word);
        const option_spec* known = find_option(option.name);
        // Unknown names and flags share this branch. A flag with a value, such as "--errors=1",
        // matches none of the tests below and ends in the same message as an unknown option.
        if (known == nullptr || !known->takes_value) {
            if (option.name == "--help" && !option.inline_value) {
                line.options.help = true;
            } else if (option.name == "--version" && !option.inline_value) {
                line.options.version = true;
            } else if (option.name == "--errors" && !option.inline_value) {
                line.options.errors = true;
            } else if (option.name == "--profiles" && !option.inline_value) {
                line.options.profiles = true;
            } else if (option.name == "--wrap" && !option.inline_value) {
                line.options.wrap = true;
            } else if (option.name == "--groups" && !option.inline_value) {
                line.options.groups = true;
            } else if (option.name == "--counts" && !option.inline_value) {
                line.options.counts = true;
            } else if (option.name == "--like-pairs" && !option.inline_value) {
                line.options.like_pairs = true;
            } else if (option.name == "--strict" && !option.inline_value) {
                line.options.strict = true;
            } else {
                outcome.error = "unknown option " + std::string(word);
                return outcome;
            }
            continue;
        }
        // A value after '=' comes first; otherwise the next word is taken whatever it looks like.
        // "--threads --errors" thus offers "--errors" as the number of threads, which
        // parse_thread_count refuses.
        std::string_view value;
        if (option.inline_value) {
            value = *option.inline_value;
        } else if (i < argc) {
            value = argv[i++];
        } else {
            outcome.error = "option " + std::string(option.name) + " needs a value";
            return outcome;
        }
        if (option.name == "--threads") {
            const std::optional<int> threads = parse_thread_count(value);
            if (!threads) {
                outcome.error = "option --threads needs a whole number from 1 to " +
                                std::to_string(largest_thread_count) + ", not '" +
                                std::string(value) + "'";
                return outcome;
            }
            line.options.threads = *threads;
        } else if (option.name == "--ring") {
            // The result goes straight into the options: a failed parse leaves ring unset, which
            // is what the next line tests.
            line.options.ring = parse_ring(value);
            if (!line.options.ring) {
                outcome.error =
                    "option --ring needs INNER,OUTER,SECTORS (lengths 0 <= INNER < OUTER, 1 to "
                    "3600 sectors), not '" +
                    std::string(value) + "'";
                return outcome;
            }
        } else if (option.name == "--columns") {
            // Stored before it is tested, as for --ring; parse_column_layout also refuses a field
            // number given twice.
            line.options.columns = parse_column_layout(value);
            if (!line.options.columns) {
                outcome.error =
                    "option --columns needs three different field numbers X,Y,B "
                    "from 1 to " +
                    std::to_string(largest_field_number) + ", not '" + std::string(value) + "'";
                return outcome;
            }
        } else if (option.name == "--max-copies") {
            const std::optional<std::uint64_t> limit = parse_copy_limit(value);
            if (!limit) {
                outcome.error = "option --max-copies needs a whole number from 1 to " +
                                std::to_string(largest_copy_limit) + ", not '" +
                                std::string(value) + "'";
                return outcome;
            }
            line.options.copy_limit = *limit;
        } else if (option.name == "--window") {
            // Checks the form and the sign only. Whether the lengths fit the box is left to
            // window_on_mesh, as the box is still unread text among the operands.
            line.options.window = parse_window(value);
            if (!line.options.window) {
                outcome.error =
                    "option --window needs WX,WY (or W for both), lengths greater than 0, not '" +
                    std::string(value) + "'";
                return outcome;
            }
        } else if (option.name == "--blocks") {
            // Zero is refused here, so the rules after the loop can read blocks > 0 as "--blocks
            // was given".
            const std::optional<int> blocks = parse_thread_count(value);
            if (!blocks) {
                outcome.error = "option --blocks needs a whole number of at least 1, not '" +
                                std::string(value) + "'";
                return outcome;
            }
            line.options.blocks = static_cast<std::size_t>(*blocks);
        } else if (option.name == "--series") {
            if (value.empty()) {
                outcome.error = "option --series needs a file name";
                return outcome;
            }
            line.options.series = std::string(value);
        } else if (option.name == "--near") {
            const std::optional<double> near = parse_exact_number(value);
            // parse_exact_number has already refused infinity and NaN, so only zero and negative
            // lengths are left to catch.
            if (!near || !(*near > 0.0)) {
                outcome.error =
                    "option --near needs a positive length, not '" + std::string(value) + "'";
                return outcome;
            }
            line.options.near = *near;
        } else {
            // An empty name could only fail later, after the geometry has been checked.
            if (value.empty()) {
                outcome.error = "option " + std::string(option.name) + " needs a file name";
                return outcome;
            }
            // Both list options arrive here and differ only in the separator. The lists keep their
            // order on the command line, and nothing is opened yet: read_file_list does that
            // later.
            line.options.files_from.push_back(
                {std::string(value),
                 option.name == "--files-from0" ? list_separator::nul : list_separator::line_feed});
        }
    }
    // The test i > 1 keeps argv[0], the name of the program, from being read as the end of the
    // options.
    line.options_ended_by_double_dash = i > 1 && std::string_view(argv[i - 1]) == "--";
    // The operands are copied unread, and their number is not checked here.
    for (; i < argc; ++i) line.operands.emplace_back(argv[i]);
    const run_options& options = line.options;
    // These rules wait until all options are read, so the order in which they are given does not
    // matter. Only the first broken rule is reported: --blocks 4 --groups with neither --errors
    // nor --profiles gets the message about --groups needing one of them, not the one about
    // exclusion.
    if (options.ring && !options.profiles) {
        outcome.error = "option --ring needs --profiles";
    } else if ((options.blocks > 0 || options.groups) && !options.errors && !options.profiles) {
        outcome.error = std::string("option ") + (options.groups ? "--groups" : "--blocks") +
                        " needs --errors or --profiles";
    } else if (options.blocks > 0 && options.groups) {
        outcome.error = "options --blocks and --groups exclude each other";
    } else if (options.near && !options.series && !options.errors) {
        outcome.error = "option --near needs --series or --errors";
    } else if (options.series && names_a_result_file(*options.series)) {
        // The series would otherwise share its name with a file that the run may write, and one of
        // the two would be lost.
        outcome.error = "option --series needs a name other than those of the result files, not '" +
                        *options.series + "'";
    } else if (options.window && (options.series || options.counts || options.like_pairs)) {
        // Their per-file values are those of the whole mesh, which a windowed run never holds.
        outcome.error = std::string("option ") +
                        (options.series   ? "--series"
                         : options.counts ? "--counts"
                                          : "--like-pairs") +
                        " needs the whole mesh, not --window";
    }
    return outcome;
}

// Catches an option typed after the operands, as in "1 1 64 64 data --errors", which
// parse_command_line has stored as an operand. Only known names count, with or without "=value";
// any other word with dashes stays an operand. The first such word gives the message.
std::optional<std::string> misplaced_option(
    const command_line& line, const std::function<bool(const std::string&)>& names_a_file) {
    // After "--" a word with dashes is an operand on purpose.
    if (line.options_ended_by_double_dash) return std::nullopt;
    for (const std::string& operand : line.operands) {
        if (!operand.starts_with("--") || find_option(split_option(operand).name) == nullptr) {
            continue;
        }
        // A file may really bear the name of an option, so the caller's test decides. It is asked
        // last, only for words that look like a known option.
        if (names_a_file(operand)) continue;
        return "options come before the operands: '" + operand +
               "' stands after them and names no file";
    }
    return std::nullopt;
}

// Takes one field number from the front of the text in each of three rounds and cuts it off with
// its comma.
std::optional<column_layout> parse_column_layout(std::string_view text) {
    int field[3];
    for (int k = 0; k < 3; ++k) {
        const std::size_t comma = text.find(',');
        const bool last = k == 2;
        // The first two rounds need a comma and the last must not have one: "3,4" fails in the
        // second round and "3,4,5,6" in the third.
        if (last != (comma == std::string_view::npos)) return std::nullopt;
        const std::optional<int> number = parse_field_number(text.substr(0, comma));
        if (!number) return std::nullopt;
        field[k] = *number;
        if (!last) text.remove_prefix(comma + 1);
    }
    // One field read as two coordinates is a typing error, not a layout.
    if (field[0] == field[1] || field[0] == field[2] || field[1] == field[2]) return std::nullopt;
    return column_layout{field[0], field[1], field[2]};
}

// Reads more loosely than parse_exact_number: strtod skips leading blanks and ignores what follows
// the number, so "10abc" gives 10. Text without a number gives 0 and "1e999" gives infinity, both
// of which length_in_range refuses.
double convert_length(const char* text) {
    return std::strtod(text, nullptr);
}

// Judges the numbers but quotes the user's own texts in the messages, since a text that is no
// number would otherwise be shown as 0. The first error in the order L_x, L_y, N_x, N_y is
// returned; nullopt means that all values can be used.
std::optional<std::string> geometry_error(const geometry_values& values,
                                          const geometry_texts& shown, bool windowed) {
    const auto length_error = [](const char* name, std::string_view text) {
        return std::string(name) + " must be a finite length from 1e-150 to 1e150, not '" +
               std::string(text) + "'";
    };
    const auto count_error = [](const char* name, std::string_view text) {
        return std::string(name) + " must be a number of cells from 1 to 2147483647, not '" +
               std::string(text) + "'";
    };
    if (!length_in_range(values.L_x)) return length_error("L_x", shown.L_x);
    if (!length_in_range(values.L_y)) return length_error("L_y", shown.L_y);
    if (!cell_count_in_range(values.N_x)) return count_error("N_x", shown.N_x);
    if (!cell_count_in_range(values.N_y)) return count_error("N_y", shown.N_y);
    // Converted only after both range checks, as the cast is undefined for a value outside int.
    const int nx = static_cast<int>(values.N_x);
    const int ny = static_cast<int>(values.N_y);
    // The product is formed in 64 bits because it can exceed an int: 46340 x 46340 = 2147395600
    // cells pass, 46341 x 46341 = 2147488281 are refused. With a window the test is left out, and
    // window_on_mesh applies the limit to the kept cells.
    if (!windowed &&
        static_cast<long long>(nx) * static_cast<long long>(ny) > std::numeric_limits<int>::max()) {
        return "the mesh N_x x N_y = " + std::to_string(nx) + " x " + std::to_string(ny) +
               " has more than 2147483647 cells";
    }
    return std::nullopt;
}

// The cell counts are read as doubles too, so "1e3" is accepted as 1000 and a fraction is dropped.
// The range check therefore sees the full number, even one that no int could hold.
geometry_outcome convert_geometry(const std::string& L_x, const std::string& L_y,
                                  const std::string& N_x, const std::string& N_y, bool windowed) {
    const geometry_values values{convert_length(L_x.c_str()), convert_length(L_y.c_str()),
                                 std::strtod(N_x.c_str(), nullptr),
                                 std::strtod(N_y.c_str(), nullptr)};
    geometry_outcome outcome;
    outcome.error = geometry_error(values, {L_x, L_y, N_x, N_y}, windowed);
    // The numbers are handed on only when all are valid; after an error the outcome carries the
    // message alone.
    if (!outcome.error) {
        outcome.values = {values.L_x, values.L_y, static_cast<int>(values.N_x),
                          static_cast<int>(values.N_y)};
    }
    return outcome;
}

// Without a comma the one number serves both axes: "0.2" gives 0.2 and 0.2. With a comma both
// sides must be whole numbers in themselves, so "0.2," and "0.2,0.1,3" are refused.
std::optional<window_half_widths> parse_window(std::string_view text) {
    const std::size_t comma = text.find(',');
    const std::optional<double> x = parse_exact_number(text.substr(0, comma));
    const std::optional<double> y =
        comma == std::string_view::npos ? x : parse_exact_number(text.substr(comma + 1));
    if (!x || !y || !(*x > 0.0) || !(*y > 0.0)) return std::nullopt;
    return window_half_widths{*x, *y};
}

// Checks the half-widths in the order in which the later steps need it: first against the box,
// then for at least one kept cell, then for the number of kept cells. The outcome holds either a
// window or an error, not both.
window_outcome window_on_mesh(const window_half_widths& half_widths, const mesh_geometry& g) {
    window_outcome outcome;
    const auto axis_error = [&](const char* axis, double half_width,
                                double L) -> std::optional<std::string> {
        // Exactly half the box is allowed: with L = 1 a half-width of 0.5 passes and 0.6 is
        // refused.
        if (half_width > 0.5 * L) {
            return "option --window: " + format_number(half_width) + " along " + axis +
                   " is more than half the box (" + format_number(0.5 * L) + ")";
        }
        return std::nullopt;
    };
    // The assignment is meant: the message, if there is one, is stored and tested in one step.
    if ((outcome.error = axis_error("x", half_widths.x, g.x.L))) return outcome;
    if ((outcome.error = axis_error("y", half_widths.y, g.y.L))) return outcome;
    // An empty result means that no cell centre lies inside. With 5 cells along a side of length 1
    // the nearest centres lie 0.1 from zero, so a half-width of 0.05 keeps nothing.
    outcome.window = make_mesh_window(g, half_widths.x, half_widths.y);
    if (!outcome.window) {
        outcome.error = "option --window: " + format_number(half_widths.x) + "," +
                        format_number(half_widths.y) +
                        " holds no cell centre of the mesh (on an axis of an odd number of cells "
                        "the nearest lie half a cell from zero)";
        return outcome;
    }
    // Both counts are held in 64 bits, where even the product of two largest ints fits.
    const std::uint64_t kept = outcome.window->cell_count();
    const std::uint64_t whole =
        static_cast<std::uint64_t>(g.x.N) * static_cast<std::uint64_t>(g.y.N);
    // This test makes up for the one geometry_error leaves out under --window, and words the
    // message for a window that leaves no cell away. The next test holds the kept cells to
    // 2147483646 in the remaining cases.
    if (covers_whole_mesh(*outcome.window, g) && whole > std::numeric_limits<int>::max()) {
        outcome.error = "the mesh N_x x N_y = " + std::to_string(g.x.N) + " x " +
                        std::to_string(g.y.N) +
                        " has more than 2147483647 cells, and the window keeps them all";
    } else if (kept > std::numeric_limits<int>::max() - 1) {
        outcome.error = "option --window keeps " + std::to_string(outcome.window->x.count) + " x " +
                        std::to_string(outcome.window->y.count) + " cells, more than 2147483646";
    }
    // The window was set before its size was known, so it is taken back when the size is refused.
    if (outcome.error) outcome.window.reset();
    return outcome;
}

namespace {

// The whole of a list; nullopt when it cannot be read.
std::optional<std::string> list_text(const std::string& list_name) {
    // Standard input is read through its descriptor: a closed descriptor or a directory must be
    // an error, where a stream would only report an empty list.
    const int fd = list_name == "-" ? 0 : ::open(list_name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[1 << 16];
    ssize_t got = 0;
    // The loop ends with got at 0 at the end of the input or negative after a real error, and the
    // test after it tells the two apart. A read interrupted by a signal is simply repeated.
    while ((got = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    // Descriptor 0 is standard input, which was not opened here and stays open for the rest of the
    // program.
    if (fd != 0) ::close(fd);
    // Text read before the error is thrown away, so a list is used whole or not at all.
    if (got < 0) return std::nullopt;
    return text;
}

}  // namespace

// Returns the names in the order of the list, duplicates included, or a problem and no names. An
// empty list is no problem here: it gives no names and no message.
file_list_names read_file_list(const file_list& list) {
    file_list_names read;
    const std::optional<std::string> text = list_text(list.name);
    if (!text) {
        read.problem = "unable to read the file list " + list.name;
        return read;
    }
    const bool nul_separated = list.separator == list_separator::nul;
    // A NUL byte cannot stand in a file name: a list that holds one was written for NUL-separated
    // reading (find -print0), and read by lines it would give names cut at their first NUL.
    if (!nul_separated && text->find('\0') != std::string::npos) {
        read.problem = "the file list " + list.name +
                       " holds NUL bytes, as find -print0 writes it: give such a list with "
                       "--files-from0, which reads names separated by NUL bytes";
        return read;
    }
    const char separator = nul_separated ? '\0' : '\n';
    std::size_t start = 0;
    // The last name needs no separator after it. For "a", a blank line and "b" without a line end,
    // the pieces are "a", an empty one that is skipped, and "b", for which end becomes the length
    // 4 and start 5, ending the loop.
    while (start < text->size()) {
        std::size_t end = text->find(separator, start);
        if (end == std::string::npos) end = text->size();
        std::string name = text->substr(start, end - start);
        // Lists with CR LF line ends would otherwise give names ending in a carriage return. In a
        // NUL-separated list every byte belongs to the name, so nothing is cut there.
        if (!nul_separated && !name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) read.names.push_back(std::move(name));
        start = end + 1;
    }
    return read;
}

// Also the first lines of help_text, so the usage is worded in one place.
std::string usage_text(std::string_view invocation_name) {
    return "Usage:\n\t" + std::string(invocation_name) + " L_x L_y N_x N_y conffile...\n";
}

namespace {

// The compressed formats this build reads, for the help text.
std::string compressed_formats_read() {
    // Asks for each format whether it can be decompressed and joins the names with commas. The
    // word "none" keeps the sentence in the help complete when neither can.
    std::string formats;
    for (const compression format : {compression::gzip, compression::zstd}) {
        if (!decompression_supported(format)) continue;
        formats += formats.empty() ? "" : ", ";
        formats += compression_name(format);
    }
    return formats.empty() ? "none" : formats;
}

}  // namespace

// Only the name of the program and the compressed formats are filled in. The limits and defaults,
// such as 999999 threads, 3600 sectors or 2147483648 copies, are plain text and must be changed by
// hand with the checks above.
std::string help_text(std::string_view invocation_name) {
    return usage_text(invocation_name) +
           "\n"
           "Histograms the periodic separations of all plus-plus, plus-minus and minus-minus\n"
           "dislocation pairs of every configuration file on an N_x x N_y mesh over a box of\n"
           "L_x x L_y, averages the pair-correlation estimates and writes them.\n"
           "\n"
           "Options (before L_x; \"--\" ends them):\n"
           "  --help             show this text and exit\n"
           "  --version          show the version and exit\n"
           "  --threads N        count pairs on N threads, 1 to 999999 (default: every\n"
           "                     available thread)\n"
           "  --files-from FILE  also process the files named in FILE, one a line, after\n"
           "                     those on the command line (\"-\": standard input)\n"
           "  --files-from0 FILE the same for names separated by NUL bytes (find -print0)\n"
           "  --errors           also write the standard error of the mean over the files of\n"
           "                     every cell (pp_err00 ... pm_simmet_err00) and print those of\n"
           "                     the integrals; needs at least two valid files\n"
           "  --profiles         also write the radial and angular profiles and the cuts\n"
           "                     along x and y through zero of every map, with standard errors\n"
           "  --ring IN,OUT,S    the ring of the angular profile: separations IN <= r < OUT in\n"
           "                     S sectors centred on 0, 360/S, ... degrees from the +x axis\n"
           "                     (default: 0 to 1/16 of the shorter box side, at least one\n"
           "                     cell, 8 sectors); needs --profiles\n"
           "  --columns X,Y,B    read each line as one record from its fields X, Y and B\n"
           "                     (counted from 1), ignoring the others; \"id type x y b\": 3,4,5\n"
           "  --wrap             reduce every position into [0, L) along each axis first\n"
           "  --max-copies N     drop records whose |b| makes more than N unit copies\n"
           "                     (default 100000, at most 2147483648)\n"
           "  --window WX,WY     keep only the cells whose centres lie within |dx| <= WX and\n"
           "                     |dy| <= WY of zero separation (W: both), at most half the\n"
           "                     box; only pairs that can reach them are counted, and memory\n"
           "                     and time follow the window, not the mesh (N_x x N_y may then\n"
           "                     exceed 2147483647 cells). The files hold the kept cells, with\n"
           "                     \"# window\" lines that place them in the mesh\n"
           "  --blocks B         take the standard errors (--errors, --profiles) over the\n"
           "                     means of blocks of B consecutive valid files; a last\n"
           "                     shorter block is a block of its own\n"
           "  --groups           the same over groups: consecutive files in one directory\n"
           "  --series FILE      write one line per file to FILE: name, validity, entries,\n"
           "                     and per kind the integral and the mean within --near\n"
           "  --near R           the disc of the series and of the correlation check:\n"
           "                     separations r <= R (default: 1/16 of the shorter side, at\n"
           "                     least one cell)\n"
           "  --counts           also write the summed integer pair counts of the valid\n"
           "                     files (pp_counts00 mm_counts00 pm_counts00)\n"
           "  --like-pairs       also write the pp and mm maps normalised by the n (n - 1)\n"
           "                     pairs that exist (pp_like00 mm_like00 pp_like_simmet00\n"
           "                     mm_like_simmet00), 0 for uncorrelated positions\n"
           "  --strict           end the run with status 1 at the first warning about an\n"
           "                     input file, before any result is written\n"
           "\n"
           "Input: records \"x y b\" of whitespace-separated numbers, one a line: a position\n"
           "and a Burgers value; b > 0 plus, b < 0 minus, one entry per started unit of |b|.\n"
           "Without --columns the numbers are taken three at a time, line breaks aside.\n"
           "Lines whose first non-blank character is '#' are comments. Files compressed\n"
           "with gzip or zstd are read whatever their name (this build: " +
           compressed_formats_read() +
           ").\n"
           "Positions may lie in [0, L) or [-L/2, L/2); where they lie 1.5 box lengths or\n"
           "more apart along an axis the file gets a warning: give --wrap. A record at\n"
           "(0, 0), a corner of the [0, L) box, is dropped with a warning. A file from which\n"
           "no record could be read (empty, comments only, damaged before its first line) is\n"
           "left out of the mean with a warning, as one that cannot be opened is.\n"
           "\n"
           "Results, in the working directory, as \"ix<TAB>iy<TAB>value\" lines, one block per\n"
           "y cell, with a closing row and column of zeros:\n"
           "  pp00 pm00 mm00                        plus-plus, plus-minus, minus-minus maps\n"
           "  pp_simmet00 pm_simmet00 mm_simmet00   the same, mirror-symmetrised\n"
           "With --errors, the standard errors of the mean over the files, in the same layout:\n"
           "  pp_err00 pm_err00 mm_err00 pp_simmet_err00 pm_simmet_err00 mm_simmet_err00\n"
           "With --profiles, for each map M above (pp ... mm_simmet), tab-separated columns\n"
           "\"centre mean stderr cells\" under one \"#\" header line (nan: no value):\n"
           "  M_radial00   annuli one cell wide around zero, out to half the shorter side\n"
           "  M_angular00  sectors of the ring, in degrees from the +x axis\n"
           "  M_cut_x00 M_cut_y00   the cells along x (along y) through zero separation\n"
           "Standard output ends with the number of files read (and of those left out, with\n"
           "the reasons, when there are any) and the mean of every map (with --errors, then\n"
           "the standard error of each). With --errors the run warns when consecutive files\n"
           "are clearly correlated (the near-field plus-minus excess in file order) and when\n"
           "a plain map differs significantly from its mirror image.\n"
           "\n"
           "Exit status: 0 after a complete run, --help or --version; 1 for a usage error\n"
           "(unknown option, missing value, an option after the operands, fewer than four\n"
           "operands), an invalid L_x, L_y, N_x or N_y, an unreadable file list, no readable\n"
           "configuration file, a warning about input under --strict, or a result file that\n"
           "cannot be written. With --errors and fewer than two valid files a\n"
           "warning says that there are no standard errors; the run still ends with 0.\n";
}

}  // namespace dislocorr
