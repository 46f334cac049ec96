// The statistics over the files of a run, beside its maps: per cell of each of the six maps the
// standard error of the mean, the standard error of each map's integral, and the per-file
// profiles of each map with their standard errors. Every map's statistics are a part of their
// own, fed the valid files' estimates in file order; parts share nothing they write, so they may
// be fed on different threads.
#pragma once

#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "correlation/estimate.hpp"
#include "correlation/profiles.hpp"
#include "mesh/cell_map.hpp"
#include "mesh/mesh_geometry.hpp"
#include "mesh/mesh_window.hpp"
#include "mesh/pair_kind.hpp"
#include "mesh/run_maps.hpp"
#include "statistics/mirror_asymmetry.hpp"
#include "statistics/statistics.hpp"

namespace dislocorr {

struct statistics_request {
    bool errors = false;    // the standard errors of the cells and the integrals
    bool profiles = false;  // the profiles and their standard errors
    profile_ring ring;
    // The standard errors over the means of batches of files instead of over the files: blocks of
    // this many consecutive valid files (0: every file its own), or the groups of file_batches.
    std::size_t block_files = 0;
    bool groups = false;
};

// The group of every file of the run (valid or not), and the files of the valid ones in their
// order, noted as each valid file is handed to the statistics: a batch of --groups is a run of
// consecutive valid files of one group.
struct file_batches {
    std::vector<std::uint32_t> group_of_file;
    std::vector<std::size_t> valid_files;  // made to the number of files; the first noted hold
    std::size_t noted = 0;
};

// Notes the next valid file, before its estimates are handed to the statistics; in file order,
// on one thread at a time.
void note_valid_file(file_batches& batches, std::size_t file);

// One of the six maps, in the order of the result files: pp, mm, pm, then the symmetrised ones.
struct map_choice {
    pair_kind kind;
    bool symmetrised;
};
inline constexpr std::array<map_choice, 6> run_map_choices = {{{pair_kind::pp, false},
                                                               {pair_kind::mm, false},
                                                               {pair_kind::pm, false},
                                                               {pair_kind::pp, true},
                                                               {pair_kind::mm, true},
                                                               {pair_kind::pm, true}}};

using profile_layouts = std::array<profile_layout, profile_kinds.size()>;

// What every part reads and none writes.
struct statistics_setup {
    statistics_request request;
    int N_x = 0;
    int N_y = 0;
    // A windowed run's maps are its kept block (N_x x N_y above), mirrored by the whole mesh's
    // rule (symmetrise_window_map).
    std::optional<mesh_window> window;
    mesh_geometry geometry{};
    profile_layouts layouts;  // with profiles; read through layouts_of
    // Instead, the layouts made on a thread of their own, beside the first files' counting.
    std::shared_future<profile_layouts> layouts_made;
    cell_map zeros;                   // the values of a kind that a file has no estimate of
    file_batches* batches = nullptr;  // with groups
    // With errors: the cells and their mirror cells with the x and with the y separation
    // reversed, for the test that a plain map is its own mirror image; read through mirrors_of.
    std::array<mirror_pairs, 2> mirrors;
    // Instead, the pairs made on a thread of their own, as the layouts.
    std::shared_future<std::array<mirror_pairs, 2>> mirrors_made;
    // The files one pass of the statistics takes: four for a small mesh, whose cells' sums are
    // then read and written once for them all and whose profiles are taken four files at once.
    std::size_t files_per_pass = 1;
};

struct map_statistics {
    map_choice map{};
    running_statistics cells;     // with errors
    running_statistics integral;  // with errors: one value, the mean of the file's cells
    std::array<running_statistics, profile_kinds.size()> profiles;  // with profiles
    // The files that wait for the next pass of the statistics (at most files_per_pass),
    // in file order: their values, copied into (or, symmetrised, made in) a scratch map of
    // their place, made once for the run so that no file's maps outlive it, or the map of zeros.
    std::vector<const double*> waiting_values;
    std::vector<cell_map> waiting_scratch;
    // With profiles and files that wait: four files' values interleaved for their profiles
    // (interleave_maps), made by the pass of the cells when it takes four files.
    std::vector<double> interleaved;
    // Scratch: a profile's partial sums and bin means.
    std::vector<double> bin_sums;
    std::vector<double> bin_means;
    // With batches: the sum of the current batch's files (in file order), their number, the
    // valid files seen so far, and the batch's mean, which the statistics take as one file.
    cell_map batch_sum;
    std::size_t batch_files = 0;
    std::size_t files_seen = 0;
    cell_map batch_mean;
    // With errors, for a plain map: the differences of each file's cells and their mirror cells
    // along x and along y.
    std::array<running_statistics, 2> mirror_differences;
    std::vector<double> difference_scratch;
};

// The statistics of one run of the cells [begin, end) of one kind's two maps (plain and
// symmetrised), where a run's statistics are cut into runs of cells that take each file one after
// the other in cell order, on any thread: every value of the cells' statistics belongs to one run,
// and the sums over a file's cells in cell order (its integral, its profiles' bins) are partial
// sums that each file carries from run to run (statistics_carry_size), the last run completing
// them into the statistics of the maps. A run reads the plain estimates of its rows and of their
// mirror rows (its view), from which it makes the mirror cells its maps need.
struct statistics_range {
    pair_kind kind = pair_kind::pp;
    bool symmetrised = false;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool opens = true;   // the kind's first run: begins each file's partial sums
    bool closes = true;  // the kind's last: completes them
    // The view: the global cells [first, second) of each span, one after the other after
    // view_pad cells, row ix at row_at[ix] (where the view holds it), cell begin at own_at.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::vector<std::size_t> row_at;
    std::size_t own_at = 0;
    std::size_t view_size = 0;
    // The layouts' members of the run, their cells at cell - begin + range_offset.
    profile_layouts layouts;
    // Per profile: the bins whose first member lies in the run, whose partial sums it begins, and
    // the bins whose last member does (in the kind's last run also the bins without members),
    // which it completes: their means over the files are the run's statistics of them, for the
    // plain and the symmetrised map.
    std::array<std::vector<std::uint32_t>, profile_kinds.size()> opening_bins;
    std::array<std::vector<std::uint32_t>, profile_kinds.size()> closing_bins;
    std::array<std::array<running_statistics, profile_kinds.size()>, 2> closed_bins;
    std::vector<double> closed_means;
    // The plain maps' mirror pairs whose first cell lies in the run, as view indices, and the
    // index of the first of them among all the map's pairs.
    std::array<mirror_pairs, 2> mirrors;
    std::array<std::size_t, 2> first_pair{};
    // Of the plain and the symmetrised map: the statistics of the run's cells and, plain, of its
    // mirror pairs.
    std::array<running_statistics, 2> cells;
    std::array<running_statistics, 2> mirror_differences;
    // Scratch, made at the first pass: each file's view, and its symmetrised cells (behind
    // symmetrised_pad cells, so that the run's first row starts within it); with profiles and
    // four files a pass, the four files interleaved.
    std::vector<std::vector<double>> views;
    std::vector<std::vector<double>> symmetrised_cells;
    std::size_t symmetrised_pad = 0;
    std::vector<double> interleaved;
    std::vector<double> difference_scratch;
    // With batches: the view's sum of the current batch, its files and mean, the files seen.
    std::vector<double> batch_sum;
    std::vector<double> batch_mean;
    std::size_t batch_files = 0;
    std::size_t files_seen = 0;
};

struct run_statistics {
    statistics_setup setup;
    std::array<map_statistics, run_map_choices.size()> maps;
    std::unique_ptr<file_batches> batches;  // with groups; setup.batches points here
    // Where the statistics are cut into runs of cells: each kind's runs in cell order, the kinds
    // one after the other. The maps' cells and mirror differences are then those of the runs.
    std::vector<statistics_range> ranges;
};

// The ends of about `wanted` runs of the cells of a map of `cells` cells, none empty, at multiples
// of four where the runs are longer: 0, ..., cells.
std::vector<std::size_t> statistics_range_ends(std::size_t cells, std::size_t wanted);

// Cuts the statistics of a run of the whole mesh, before its first file, into runs of cells with
// the ends given (0 first, the map's cell count last), the same for every kind.
void cut_statistics(run_statistics& statistics, std::span<const std::size_t> ends);

// The doubles that every file's partial sums take while it goes from run to run of the cells.
std::size_t statistics_carry_size(const run_statistics& statistics);

// Adds consecutive valid files (in file order, after every earlier file) to one run of cells of
// the statistics; each file carries its partial sums in carry[f] (statistics_carry_size doubles),
// which the run of the same kind before this one has taken the file's already.
void add_files_to_range(run_statistics& statistics, std::size_t range_index,
                        std::span<const deferred_estimates* const> files,
                        std::span<double* const> carry);

// The statistics of a run, empty: the memory of each map's statistics is taken by its first pass,
// on the thread that feeds it. With layouts_in_background the profiles' layouts are made on a
// thread of their own (here, when none can start), which their first use waits for.
run_statistics make_run_statistics(const mesh_geometry& geometry, const statistics_request& request,
                                   bool layouts_in_background = false);

// With groups, before the first file: every file's group, valid or not.
void group_files(run_statistics& statistics, std::vector<std::uint32_t> group_of_file);

// The number of batches the standard errors are taken over (the valid files without batches);
// after finish_files.
long long observation_count(const run_statistics& statistics);

// The statistics of a windowed run: its maps are the kept block of window.
run_statistics make_window_statistics(const mesh_geometry& geometry, const mesh_window& window,
                                      const statistics_request& request);

// The profiles' layouts, once they are made.
const profile_layouts& layouts_of(const statistics_setup& setup);
// The mirror pairs, once they are made.
const std::array<mirror_pairs, 2>& mirrors_of(const statistics_setup& setup);

// Adds one valid file to the statistics of one map. A kind without an estimate in the file (no
// pairs to normalise) adds a map of zeros, as it adds zero to the sum of the maps; a symmetrised
// map takes the file's own estimate mirror-averaged. The statistics may keep a copy of the
// file's values until their next pass; finish_files makes that pass for the files that wait.
void add_file_to_map(const statistics_setup& setup, map_statistics& statistics,
                     const configuration_estimates& estimates);

// The same for consecutive valid files, in their order, from each file's estimate of the map's
// kind (null for none), as add_file_to_map one after the other gives to the bit; but a whole pass
// of files is taken where the files stand, without the copies that a file waiting for the next
// pass needs.
void add_files_to_map(const statistics_setup& setup, map_statistics& statistics,
                      std::span<const cell_map* const> estimates);

// How many files add_files_to_map takes next where they stand (a pass, or what completes the pass
// of the files that wait): a caller that makes the estimates on the way makes no more at a time.
std::size_t files_to_complete_a_pass(const statistics_setup& setup,
                                     const map_statistics& statistics);

// Adds the files that wait to the cells' statistics of every map; after the last file.
void finish_files(run_statistics& statistics);

// The error maps (cell standard errors), laid out as the run's maps. They are made in the memory
// of the cells' statistics, which they spend, and the scratch of the files goes with them: the
// run's memory does not grow at its end. error_maps is release_file_scratch, then error_map_of
// every map; the error maps of different maps may be made side by side.
run_maps error_maps(run_statistics& statistics);  // after finish_files
void release_file_scratch(run_statistics& statistics);
// The error map of maps[map]: where the map is cut into runs of cells, each run's standard errors
// are written straight into their place, its statistics freed as it goes.
cell_map error_map_of(run_statistics& statistics, std::size_t map);

// The largest difference between a plain map and its mirror image along x and along y.
struct map_asymmetry {
    map_choice map{};
    bool along_x = true;
    asymmetry_finding finding;
    std::uint32_t cell = 0;  // the pair's cells, flat in the map
    std::uint32_t mirror = 0;
};
std::vector<map_asymmetry> asymmetries(const run_statistics& statistics);  // after finish_files
// The tests asymmetries makes, in its order, each of one map along one axis; each may be made on
// a thread of its own.
struct asymmetry_test {
    std::size_t map = 0;
    std::size_t axis = 0;  // 0: x reversed, 1: y
};
std::vector<asymmetry_test> asymmetry_tests(const run_statistics& statistics);
map_asymmetry asymmetry_of(const run_statistics& statistics, asymmetry_test test);

// The standard errors of the six integrals.
run_integrals integral_errors(const run_statistics& statistics);  // after finish_files

// One profile of one map: the bin means of the run's (averaged) map, the standard errors from the
// per-file profiles, and the bins' centres and cell counts.
struct profile_table {
    std::vector<double> centres;
    std::vector<double> means;
    std::vector<double> standard_errors;
    std::vector<int> cell_counts;
};
profile_table profile_table_of(const run_statistics& statistics, std::size_t map, profile_kind kind,
                               const cell_map& averaged);

}  // namespace dislocorr
