// The command line: leading options, then L_x L_y N_x N_y conffile...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.hpp"
#include "correlation/profiles.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/mesh_window.hpp"

namespace dislocorr {

// The half widths of --window WX,WY: the cells kept lie within |dx| <= x and |dy| <= y.
struct window_half_widths {
    double x;
    double y;
};

// A --files-from list: names one a line, or, with --files-from0, separated by NUL bytes.
enum class list_separator { line_feed, nul };
struct file_list {
    std::string name;  // "-": standard input
    list_separator separator = list_separator::line_feed;
};

struct run_options {
    bool help = false;
    bool version = false;
    int threads = 0;  // 0: every hardware thread the process may use
    std::uint64_t copy_limit = default_copy_limit;
    std::vector<file_list> files_from;
    bool errors = false;               // write the standard errors of the maps and the integrals
    bool profiles = false;             // write the profiles of the maps
    std::optional<profile_ring> ring;  // the ring of the angular profile, when given
    std::optional<column_layout> columns;      // --columns X,Y,B
    bool wrap = false;                         // --wrap
    std::optional<window_half_widths> window;  // --window WX,WY
    std::size_t blocks = 0;                    // --blocks B: errors over blocks of B valid files
    bool groups = false;                       // --groups: errors over the files' directories
    std::optional<std::string> series;         // --series FILE
    std::optional<double> near;                // --near R
    bool counts = false;                       // --counts
    bool like_pairs = false;                   // --like-pairs
    bool strict = false;                       // --strict: a warning about input ends the run
};

struct command_line {
    std::string invocation_name;
    run_options options;
    // What follows the options: L_x L_y N_x N_y conffile...
    std::vector<std::string> operands;
    // The options ended with "--": every later argument is an operand, whatever it spells.
    bool options_ended_by_double_dash = false;
};

// Parses the leading options: arguments that begin with "--", up to the first that does not or
// up to "--". Returns the offending text as an error message (naming the option) when an option
// is unknown or lacks its value.
struct parse_outcome {
    command_line line;
    std::optional<std::string> error;
};
parse_outcome parse_command_line(int argc, const char* const* argv);

// An operand that spells an option ("--errors", "--threads=2", "--threads") and names no file,
// as names_a_file tells: options come only before the operands, and such a word would otherwise
// pass for a missing file, its option silently not in force. The message names it; nothing when
// every operand is sound or the options ended with "--".
std::optional<std::string> misplaced_option(
    const command_line& line, const std::function<bool(const std::string&)>& names_a_file);

// The value of --columns: three different 1-based field numbers separated by commas ("3,4,5").
std::optional<column_layout> parse_column_layout(std::string_view text);

// The conversions of the geometry operands, exactly as the C library's strtod takes them:
// leading white space skipped, the longest numeric prefix used, the rest ignored.
double convert_length(const char* text);

struct geometry_arguments {
    double L_x;
    double L_y;
    int N_x;
    int N_y;
};
// The checks of the four geometry values, as numbers (a cell count before it is cut toward zero
// to an integer): a length finite and within [1e-150, 1e150], a count within [1, 2^31) and at most
// 2^31 - 1 cells. The message of the first that fails names the argument and shows its text.
struct geometry_values {
    double L_x;
    double L_y;
    double N_x;
    double N_y;
};
struct geometry_texts {
    std::string_view L_x;
    std::string_view L_y;
    std::string_view N_x;
    std::string_view N_y;
};
// A windowed run (windowed) allows a mesh of more cells: only its window is held.
std::optional<std::string> geometry_error(const geometry_values& values,
                                          const geometry_texts& shown, bool windowed = false);

// Checks and converts the four geometry operands; on failure the message names the argument.
struct geometry_outcome {
    geometry_arguments values{};
    std::optional<std::string> error;
};
geometry_outcome convert_geometry(const std::string& L_x, const std::string& L_y,
                                  const std::string& N_x, const std::string& N_y,
                                  bool windowed = false);

// "WX,WY", or "W" for both: finite lengths greater than 0; nullopt otherwise.
std::optional<window_half_widths> parse_window(std::string_view text);

// The window of --window on the checked geometry, or the message naming the option: a half
// width beyond half the box, one that holds no cell centre, a block of more than 2^31 - 2
// cells, or a window that keeps a whole mesh of more than 2^31 - 1 cells.
struct window_outcome {
    std::optional<mesh_window> window;
    std::optional<std::string> error;
};
window_outcome window_on_mesh(const window_half_widths& half_widths, const mesh_geometry& geometry);

// The names of a file list: one a line, empty lines skipped and a trailing carriage return
// dropped; or, for list_separator::nul, separated by NUL bytes, empty names skipped. The problem
// says why the list cannot be used: it cannot be read, or a list read by lines holds a NUL byte.
struct file_list_names {
    std::vector<std::string> names;
    std::optional<std::string> problem;
};
file_list_names read_file_list(const file_list& list);

// "INNER,OUTER,SECTORS": two lengths with 0 <= INNER < OUTER, finite, and a whole number of
// sectors from 1 to 3600; nullopt otherwise.
std::optional<profile_ring> parse_ring(std::string_view text);

std::string usage_text(std::string_view invocation_name);
std::string help_text(std::string_view invocation_name);

}  // namespace dislocorr
