/*
 * Turns the words of the command line into options and operands, the four geometry operands into
 * range-checked numbers, and a list file into file names. Errors come back as text or as an empty
 * optional; nothing here prints or exits. parse_command_line keeps operands as raw text, so their
 * number and meaning are left to the caller. convert_geometry converts its four texts to doubles
 * and has geometry_error check them before the cell counts are narrowed to int.
 */
#include "driver/arguments.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>

#include "common/version.hpp"

namespace dislocorr {
namespace {

// The square of a length within these limits lies between 1e-300 and 1e300, still a normal double
// that neither underflows to zero nor overflows.
constexpr double smallest_length = 1e-150;
constexpr double largest_length = 1e150;

// Infinity fails one comparison and NaN fails both, so neither needs a test of its own.
bool length_in_range(double length) {
    return length >= smallest_length && length <= largest_length;
}

// The upper bound is 2^31, which a double holds exactly. A fraction such as 2147483647.5 passes
// and is later cut to 2147483647; 0.5 is refused.
bool cell_count_in_range(double count) {
    // Compared before the conversion, which is undefined outside the int range.
    return count >= 1.0 && count < 2147483648.0;
}

// Accepts digits only, so signs, blanks and "1.5" are refused. At most six characters keeps the
// value to 999999, which cannot overflow an int; leading zeros count towards the six.
std::optional<int> parse_thread_count(std::string_view text) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1) return std::nullopt;
    return value;
}

// Splits "--name=value" into name and value; "--name" alone has no inline value.
struct option_word {
    // Both views point into the argument itself, so they are valid only as long as argv is.
    std::string_view name;
    std::optional<std::string_view> inline_value;
};
// Splits at the first equals sign, so "--files-from=a=b" has the value "a=b". "--threads=" has a
// value that is present but empty, which is not the same as having none.
option_word split_option(std::string_view word) {
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) return {word, std::nullopt};
    return {word.substr(0, equals), word.substr(equals + 1)};
}

}  // namespace

// Stops at the first error, and outcome.line then holds only what was read before it.
parse_outcome parse_command_line(int argc, const char* const* argv) {
    parse_outcome outcome;
    command_line& line = outcome.line;
    line.invocation_name = argc > 0 ? argv[0] : "dislocorr";
    int i = 1;
    while (i < argc) {
        const std::string_view word = argv[i];
        // The index has not moved yet, so this word becomes the first operand. Words with a single
        // dash, such as "-1", end the options too.
        if (word.substr(0, 2) != "--") break;
        ++i;
        // The index is already past "--", which is therefore dropped and not kept as an operand.
        if (word == "--") break;
        const option_word option = split_option(word);
        const bool takes_value = option.name == "--threads" || option.name == "--files-from";
        if (!takes_value) {
            if (option.name == "--help" && !option.inline_value) {
                line.options.help = true;
            } else if (option.name == "--version" && !option.inline_value) {
                line.options.version = true;
            } else {
                outcome.error = "unknown option " + std::string(word);
                return outcome;
            }
            continue;
        }
        std::string_view value;
        if (option.inline_value) {
            value = *option.inline_value;
        } else if (i < argc) {
            // The next word is taken whatever it looks like, even if it begins with two dashes.
            value = argv[i++];
        } else {
            outcome.error = "option " + std::string(option.name) + " needs a value";
            return outcome;
        }
        if (option.name == "--threads") {
            const std::optional<int> threads = parse_thread_count(value);
            if (!threads) {
                outcome.error = "option --threads needs a whole number of at least 1, not '" +
                                std::string(value) + "'";
                return outcome;
            }
            // A repeated --threads replaces the earlier number, while repeated --files-from
            // options add up in order.
            line.options.threads = *threads;
        } else {
            // An empty name could only fail later, after the geometry has been checked.
            if (value.empty()) {
                outcome.error = "option --files-from needs a file name";
                return outcome;
            }
            line.options.files_from.emplace_back(value);
        }
    }
    for (; i < argc; ++i) line.operands.emplace_back(argv[i]);
    return outcome;
}

// With no end pointer, strtod's result for the leading number stands: "12abc" gives 12. Text
// without a number gives 0, which the range check refuses.
double convert_length(const char* text) {
    return std::strtod(text, nullptr);
}

// Reports the first value that fails, quoting the text as typed and not the converted number. The
// casts to int below rely on both count checks having passed.
std::optional<std::string> geometry_error(const geometry_values& values,
                                          const geometry_texts& shown) {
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
    const int nx = static_cast<int>(values.N_x);
    const int ny = static_cast<int>(values.N_y);
    // Multiplied as long long because the product can exceed an int: 46340 x 46340 = 2147395600 is
    // accepted, 46341 x 46341 = 2147488281 is not.
    if (static_cast<long long>(nx) * static_cast<long long>(ny) > std::numeric_limits<int>::max()) {
        return "the mesh N_x x N_y = " + std::to_string(nx) + " x " + std::to_string(ny) +
               " has more than 2147483647 cells";
    }
    return std::nullopt;
}

// Cell counts go through strtod as well, so "1e3" means 1000 and "10.7" is cut to 10. The values
// are filled in only when there is no error.
geometry_outcome convert_geometry(const std::string& L_x, const std::string& L_y,
                                  const std::string& N_x, const std::string& N_y) {
    const geometry_values values{convert_length(L_x.c_str()), convert_length(L_y.c_str()),
                                 std::strtod(N_x.c_str(), nullptr),
                                 std::strtod(N_y.c_str(), nullptr)};
    geometry_outcome outcome;
    outcome.error = geometry_error(values, {L_x, L_y, N_x, N_y});
    if (!outcome.error) {
        outcome.values = {values.L_x, values.L_y, static_cast<int>(values.N_x),
                          static_cast<int>(values.N_y)};
    }
    return outcome;
}

// An empty optional means the list could not be opened or read; a readable list without names
// gives an empty vector.
std::optional<std::vector<std::string>> read_file_list(const std::string& list_name) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (list_name != "-") {
        file.open(list_name, std::ios::binary);
        if (!file) return std::nullopt;
        in = &file;
    }
    std::vector<std::string> names;
    std::string name;
    while (std::getline(*in, name)) {
        // Removes one carriage return at most. A line holding nothing else becomes empty here and
        // is skipped by the next test.
        if (!name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) names.push_back(name);
    }
    // Reaching the end of the input sets the eof and fail bits but not bad, so only a real read
    // error discards the names.
    if (in->bad()) return std::nullopt;
    return names;
}

// help_text begins with this same text, so a change here shows in both.
std::string usage_text(std::string_view invocation_name) {
    return "Usage:\n\t" + std::string(invocation_name) + " L_x L_y N_x N_y conffile...\n";
}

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
           "  --threads N        count pairs on N threads (default: every available thread)\n"
           "  --files-from FILE  also process the files named in FILE, one a line, after\n"
           "                     those on the command line (\"-\": standard input)\n"
           "\n"
           "Input: records \"x y b\" of whitespace-separated numbers, one a line: a position\n"
           "and a Burgers value; b > 0 plus, b < 0 minus, one entry per started unit of |b|.\n"
           "\n"
           "Results, in the working directory, as \"ix<TAB>iy<TAB>value\" lines, one block per\n"
           "y cell, with a closing row and column of zeros:\n"
           "  pp00 pm00 mm00                        plus-plus, plus-minus, minus-minus maps\n"
           "  pp_simmet00 pm_simmet00 mm_simmet00   the same, mirror-symmetrised\n"
           "Standard output ends with the number of files read and the mean of every map.\n"
           "\n"
           "Exit status: 0 after a complete run, --help or --version; 1 for a usage error\n"
           "(unknown option, missing value, fewer than four operands), an invalid L_x, L_y,\n"
           "N_x or N_y, an unreadable file list, no readable configuration file, or a result\n"
           "file that cannot be written.\n";
}

}  // namespace dislocorr
