#include "statistics/sparse_statistics.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "common/thread_scratch.hpp"
#include "correlation/replayed_sums.hpp"
#include "correlation/symmetrise.hpp"

namespace dislocorr {
namespace {

constexpr std::uint32_t no_index = std::numeric_limits<std::uint32_t>::max();
// The estimate of a count of zero, and the mirror difference of two such cells.
constexpr double untouched_estimate = -1.0;
constexpr double untouched_difference = 0.0;

bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Memory that a file reads at scattered places, in pages of 2 MiB where the system grants them:
// in small pages every touched cell would also cost a miss of the address translation.
template <typename T>
class scattered_array {
  public:
    scattered_array() = default;
    scattered_array(std::size_t size, T value) : size_(size) {
        constexpr std::size_t page = std::size_t{1} << 21;
        const std::size_t bytes =
            std::max<std::size_t>((size * sizeof(T) + page - 1) / page, 1) * page;
        data_.reset(static_cast<T*>(std::aligned_alloc(page, bytes)));
        if (!data_) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
        madvise(data_.get(), bytes, MADV_HUGEPAGE);
#endif
        std::fill(data_.get(), data_.get() + size, value);
    }
    T* data() {
        return data_.get();
    }
    const T* data() const {
        return data_.get();
    }
    T& operator[](std::size_t k) {
        return data_.get()[k];
    }
    const T& operator[](std::size_t k) const {
        return data_.get()[k];
    }
    std::size_t size() const {
        return size_;
    }
    bool empty() const {
        return size_ == 0;
    }

  private:
    struct free_memory {
        void operator()(T* memory) const { std::free(memory); }
    };
    std::unique_ptr<T, free_memory> data_;
    std::size_t size_ = 0;
};

// A value's sums over the files, side by side: a touched value costs one cache line.
struct moments {
    double sum;
    double squares;
};

// The values of a part of the statistics (a map's cells, or its mirror pairs along an axis)
// while its files are taken sparsely. Those whose shift is the untouched value gain nothing
// from a file that leaves them untouched, and are updated where they stand, in `all`; the
// others (owing: each untouched file adds them the same d) are kept side by side and updated
// on every file.
struct sparse_values {
    double untouched = 0.0;
    scattered_array<moments> all;      // every value's sums (those owing kept below instead)
    std::vector<std::uint32_t> index;  // the owing values, ascending
    std::vector<double> shift;
    std::vector<double> sum;
    std::vector<double> squares;
    std::vector<double> values;  // this file's, the untouched value but where it is touched
};

// The sums of the run's statistics taken aside, once the values' shifts are known; the run's
// statistics keep their shifts and count, and their sums' memory is freed meanwhile.
void take_aside(sparse_values& part, running_statistics& full, double untouched) {
    part.untouched = untouched;
    const std::size_t size = full.shift.size();
    if (part.all.size() != size) part.all = scattered_array<moments>(size, moments{0.0, 0.0});
    part.index.clear();
    for (std::size_t k = 0; k < size; ++k) {
        part.all[k] = {full.sum[k], full.squares[k]};
        if (!same_bits(full.shift[k], untouched))
            part.index.push_back(static_cast<std::uint32_t>(k));
    }
    const std::size_t count = part.index.size();
    part.shift.resize(count);
    part.sum.resize(count);
    part.squares.resize(count);
    part.values.assign(count, untouched);
    for (std::size_t p = 0; p < count; ++p) {
        part.shift[p] = full.shift[part.index[p]];
        part.sum[p] = full.sum[part.index[p]];
        part.squares[p] = full.squares[part.index[p]];
    }
    std::vector<double>().swap(full.sum);
    std::vector<double>().swap(full.squares);
}

// The sums back into the run's statistics.
void put_back(const sparse_values& part, running_statistics& full) {
    full.sum.resize(part.all.size());
    full.squares.resize(part.all.size());
    for (std::size_t k = 0; k < part.all.size(); ++k) {
        full.sum[k] = part.all[k].sum;
        full.squares[k] = part.all[k].squares;
    }
    for (std::size_t p = 0; p < part.index.size(); ++p) {
        full.sum[part.index[p]] = part.sum[p];
        full.squares[part.index[p]] = part.squares[p];
    }
}

// One file: the values touched (ascending) and every other one at the untouched value, with the
// arithmetic of add_observation.
void add_touched(sparse_values& part, running_statistics& full,
                 std::span<const std::uint32_t> index, std::span<const double> values) {
    moments* all = part.all.data();
    const double untouched = part.untouched;
    const std::uint32_t* owing = part.index.data();
    const std::size_t count = part.index.size();
    std::size_t at = 0;
    constexpr std::size_t ahead = 16;
    for (std::size_t k = 0; k < index.size(); ++k) {
        if (k + ahead < index.size()) __builtin_prefetch(all + index[k + ahead], 1);
        const std::uint32_t value = index[k];
        while (at < count && owing[at] < value) ++at;
        if (at < count && owing[at] == value) {
            part.values[at] = values[k];
            continue;
        }
        // Its shift is the untouched value.
        const double d = values[k] - untouched;
        all[value].sum = all[value].sum + d;
        all[value].squares = all[value].squares + d * d;
    }
    const double* __restrict shift = part.shift.data();
    double* __restrict owing_sum = part.sum.data();
    double* __restrict owing_squares = part.squares.data();
    double* __restrict x = part.values.data();
    for (std::size_t p = 0; p < count; ++p) {
        const double d = x[p] - shift[p];
        owing_sum[p] = owing_sum[p] + d;
        owing_squares[p] = owing_squares[p] + d * d;
        x[p] = untouched;
    }
    full.count += 1;
}

// A member of a partial sum taken in order, after the untouched members since the last one
// taken: their additions of -1.0 first.
// Alike in type by their meaning: the members done and the member's place.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void add_member(double& sum, std::uint32_t& done, std::uint32_t ordinal, double value) {
    sum = replay_additions_of_minus_one(sum, ordinal - done);
    sum = sum + value;
    done = ordinal + 1;
}

// A file's integral from its touched cells (ascending), every other cell -1.0: cell k into
// partial sum k mod 4, the partial sums combined and divided as pass_cells does.
double integral_of_touched(std::span<const std::uint32_t> cells, std::span<const double> values,
                           std::size_t map_cells) {
    std::array<double, 4> partial{};
    std::array<std::uint32_t, 4> done{};
    for (std::size_t k = 0; k < cells.size(); ++k) {
        add_member(partial[cells[k] % 4], done[cells[k] % 4], cells[k] / 4, values[k]);
    }
    for (std::size_t lane = 0; lane < 4; ++lane) {
        const std::size_t members = (map_cells + 3 - lane) / 4;
        partial[lane] = replay_additions_of_minus_one(partial[lane], members - done[lane]);
    }
    return ((partial[0] + partial[1]) + (partial[2] + partial[3])) / static_cast<double>(map_cells);
}

// A profile member's partial sum (its slot) and the members of that slot before it.
struct member_place {
    std::uint32_t slot = no_index;
    std::uint32_t ordinal = 0;
};

// How a file's touched cells find their places in one profile: a profile of many members keeps
// every cell's place, a smaller one its members' places in cell order, walked beside the cells.
struct profile_places {
    scattered_array<member_place> of_cell;
    std::vector<std::uint32_t> member_cells;
    std::vector<member_place> of_member;
    std::vector<std::uint32_t> slot_members;
};

enum class map_mode { undecided, sparse, dense };

}  // namespace

// What every map reads: each cell's place in every profile.
struct sparse_statistics::shared_cells {
    std::array<profile_places, profile_kinds.size()> profiles;
    // Whether the run's mirror pairs are those touched_pairs names (or no pairs are tested):
    // else every file is taken whole.
    bool sparse_files = true;
};

struct sparse_statistics::map_state {
    map_mode mode = map_mode::undecided;
    std::size_t sparse_files = 0;
    sparse_values cells;
    std::array<sparse_values, 2> pairs;
    // Scratch of a file: the touched plain cells and their estimates, where each row's begin,
    // two rows of plain values (-1.0 but where touched) and the marks of a row's columns; the
    // touched cells of a symmetrised map, the touched mirror pairs of a plain one.
    std::vector<std::uint32_t> plain_cells;
    std::vector<double> plain_estimates;
    std::vector<std::size_t> row_begin;
    std::vector<double> row;
    std::vector<double> mirror_row;
    std::vector<std::uint64_t> columns;
    std::vector<std::uint32_t> group_cells;
    std::vector<double> group_values;
    std::array<std::vector<std::uint32_t>, 2> touched_pairs;
    std::array<std::vector<double>, 2> differences;
    std::array<std::vector<double>, profile_kinds.size()> partial;
    std::array<std::vector<std::uint32_t>, profile_kinds.size()> done;
    std::vector<double> means;
};

namespace {

using map_state = sparse_statistics::map_state;
using shared_cells = sparse_statistics::shared_cells;

std::size_t cells_of(const statistics_setup& setup) {
    return static_cast<std::size_t>(setup.N_x) * static_cast<std::size_t>(setup.N_y);
}

// A like-sign map's y mirror is its x mirror seen from the opposite cell (as the dense test).
std::size_t mirror_axes_of(pair_kind kind) {
    return kind == pair_kind::pm ? 2 : 1;
}

// The plain cells the file touches and their estimates, the bits deferred_map writes there, and
// where each row's cells begin among them.
void plain_touched(const statistics_setup& setup, const deferred_kind& kind, map_state& state) {
    const sparse_counts& counts = *kind.sparse;
    state.plain_cells.assign(counts.cells.begin(), counts.cells.end());
    state.plain_estimates.resize(counts.cells.size());
    for (std::size_t k = 0; k < counts.cells.size(); ++k) {
        const std::uint32_t count = counts.counts[k];
        state.plain_estimates[k] =
            count < kind.table.size()
                ? kind.table[count]
                : cell_estimate_of_count(count, kind.cell_count, kind.pair_total);
    }
    const auto N_x = static_cast<std::size_t>(setup.N_x);
    const auto N_y = static_cast<std::size_t>(setup.N_y);
    state.row_begin.assign(N_x + 1, 0);
    std::size_t k = 0;
    for (std::size_t ix = 0; ix < N_x; ++ix) {
        state.row_begin[ix] = k;
        while (k < state.plain_cells.size() && state.plain_cells[k] < (ix + 1) * N_y) ++k;
    }
    state.row_begin[N_x] = k;
    if (state.row.empty()) {
        state.row.assign(N_y, untouched_estimate);
        state.mirror_row.assign(N_y, untouched_estimate);
        state.columns.assign((N_y + 63) / 64, 0);
    }
}

// Rows ix of the plain values: into row, or cleared again.
// Alike in type by their meaning: the row and the row's length.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void load_row(map_state& state, std::size_t ix, std::size_t N_y, std::vector<double>& row) {
    for (std::size_t k = state.row_begin[ix]; k < state.row_begin[ix + 1]; ++k) {
        row[state.plain_cells[k] % N_y] = state.plain_estimates[k];
    }
}
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void clear_row(map_state& state, std::size_t ix, std::size_t N_y, std::vector<double>& row) {
    for (std::size_t k = state.row_begin[ix]; k < state.row_begin[ix + 1]; ++k) {
        row[state.plain_cells[k] % N_y] = untouched_estimate;
    }
}

void mark_column(std::vector<std::uint64_t>& columns, std::size_t iy) {
    columns[iy / 64] |= std::uint64_t{1} << (iy % 64);
}

// Calls take(iy) for every marked column, ascending, and clears the marks.
template <typename Take>
void take_columns(std::vector<std::uint64_t>& columns, Take take) {
    for (std::size_t word = 0; word < columns.size(); ++word) {
        std::uint64_t bits = columns[word];
        columns[word] = 0;
        while (bits != 0) {
            take(64 * word + static_cast<std::size_t>(std::countr_zero(bits)));
            bits &= bits - 1;
        }
    }
}

// The cells of the mirror groups of the touched plain cells, ascending, and their symmetrised
// values by symmetrise_map's rule, a row and its mirror row at a time.
void symmetrised_touched(const statistics_setup& setup, map_state& state) {
    const auto N_x = static_cast<std::size_t>(setup.N_x);
    const auto N_y = static_cast<std::size_t>(setup.N_y);
    state.group_cells.clear();
    state.group_values.clear();
    for (std::size_t ix = 0; ix < N_x; ++ix) {
        const std::size_t mx = (N_x - ix) % N_x;
        const bool own = state.row_begin[ix] < state.row_begin[ix + 1];
        const bool mirrored = state.row_begin[mx] < state.row_begin[mx + 1];
        if (!own && !mirrored) continue;
        std::vector<double>& row = state.row;
        std::vector<double>& mirror_row = mx == ix ? state.row : state.mirror_row;
        load_row(state, ix, N_y, row);
        if (mx != ix) load_row(state, mx, N_y, mirror_row);
        for (const std::size_t source : {ix, mx}) {
            for (std::size_t k = state.row_begin[source]; k < state.row_begin[source + 1]; ++k) {
                const std::size_t iy = state.plain_cells[k] % N_y;
                mark_column(state.columns, iy);
                mark_column(state.columns, (N_y - iy) % N_y);
            }
        }
        take_columns(state.columns, [&](std::size_t iy) {
            const std::size_t my = (N_y - iy) % N_y;
            double value = 0.0;
            if (ix == 0) {
                value = iy == 0 ? row[0] : mirror_mean(row[iy], row[my]);
            } else {
                value = iy == 0 ? mirror_mean(row[0], mirror_row[0])
                                : mirror_mean(row[iy], mirror_row[my], mirror_row[iy], row[my]);
            }
            state.group_cells.push_back(static_cast<std::uint32_t>(ix * N_y + iy));
            state.group_values.push_back(value);
        });
        clear_row(state, ix, N_y, row);
        if (mx != ix) clear_row(state, mx, N_y, mirror_row);
    }
}

// The mirror pairs with a touched cell and their differences, ascending: along x the pairs
// (ix, iy), (N_x - ix, iy) for 0 < ix < N_x - ix, pair (ix - 1) N_y + iy; along y the pairs
// (ix, iy), (ix, N_y - iy) for 0 < iy < N_y - iy, pair ix h + iy - 1 with h such iy a row:
// the order of mirror_pairs_along over the whole mesh.
void touched_pairs(const statistics_setup& setup, std::size_t axes, map_state& state) {
    const auto N_x = static_cast<std::size_t>(setup.N_x);
    const auto N_y = static_cast<std::size_t>(setup.N_y);
    std::vector<double>& row = state.row;
    std::vector<double>& mirror_row = state.mirror_row;
    state.touched_pairs[0].clear();
    state.differences[0].clear();
    for (std::size_t ix = 1; ix < N_x - ix; ++ix) {
        const std::size_t mx = N_x - ix;
        if (state.row_begin[ix] == state.row_begin[ix + 1] &&
            state.row_begin[mx] == state.row_begin[mx + 1]) {
            continue;
        }
        load_row(state, ix, N_y, row);
        load_row(state, mx, N_y, mirror_row);
        for (const std::size_t source : {ix, mx}) {
            for (std::size_t k = state.row_begin[source]; k < state.row_begin[source + 1]; ++k) {
                mark_column(state.columns, state.plain_cells[k] % N_y);
            }
        }
        take_columns(state.columns, [&](std::size_t iy) {
            state.touched_pairs[0].push_back(static_cast<std::uint32_t>((ix - 1) * N_y + iy));
            state.differences[0].push_back(row[iy] - mirror_row[iy]);
        });
        clear_row(state, ix, N_y, row);
        clear_row(state, mx, N_y, mirror_row);
    }
    if (axes < 2) return;
    const std::size_t h = (N_y - 1) / 2;
    state.touched_pairs[1].clear();
    state.differences[1].clear();
    for (std::size_t ix = 0; ix < N_x; ++ix) {
        if (state.row_begin[ix] == state.row_begin[ix + 1]) continue;
        load_row(state, ix, N_y, row);
        for (std::size_t k = state.row_begin[ix]; k < state.row_begin[ix + 1]; ++k) {
            const std::size_t iy = state.plain_cells[k] % N_y;
            const std::size_t my = (N_y - iy) % N_y;
            const std::size_t first = std::min(iy, my);
            if (first >= 1 && first <= h) mark_column(state.columns, first);
        }
        take_columns(state.columns, [&](std::size_t iy) {
            state.touched_pairs[1].push_back(static_cast<std::uint32_t>(ix * h + iy - 1));
            state.differences[1].push_back(row[iy] - row[N_y - iy]);
        });
        clear_row(state, ix, N_y, row);
    }
}

// Whether the run's mirror pairs are those touched_pairs names.
bool pairs_in_row_order(const statistics_setup& setup) {
    const auto N_x = static_cast<std::size_t>(setup.N_x);
    const auto N_y = static_cast<std::size_t>(setup.N_y);
    const mirror_pairs& along_x = mirrors_of(setup)[0];
    const mirror_pairs& along_y = mirrors_of(setup)[1];
    const std::size_t h = (N_y - 1) / 2;
    std::size_t rows_x = 0;
    for (std::size_t ix = 1; ix < N_x - ix; ++ix) ++rows_x;
    if (along_x.cell.size() != rows_x * N_y || along_y.cell.size() != N_x * h) return false;
    for (std::size_t p = 0; p < along_x.cell.size(); ++p) {
        const std::size_t ix = p / N_y + 1;
        const std::size_t iy = p % N_y;
        if (along_x.cell[p] != ix * N_y + iy || along_x.mirror[p] != (N_x - ix) * N_y + iy) {
            return false;
        }
    }
    for (std::size_t p = 0; p < along_y.cell.size(); ++p) {
        const std::size_t ix = p / h;
        const std::size_t iy = p % h + 1;
        if (along_y.cell[p] != ix * N_y + iy || along_y.mirror[p] != ix * N_y + N_y - iy) {
            return false;
        }
    }
    return true;
}

// Every profile's bin means of a file from its touched cells (ascending), every other member
// -1.0, added to the profiles' statistics as pass_profiles adds them.
void add_profiles(const statistics_setup& setup, const shared_cells& shared,
                  std::span<const std::uint32_t> touched, std::span<const double> values,
                  map_state& state, map_statistics& statistics) {
    const profile_layouts& layouts = layouts_of(setup);
    constexpr std::size_t ahead = 16;
    for (std::size_t s = 0; s < profile_kinds.size(); ++s) {
        const profile_places& places = shared.profiles[s];
        std::vector<double>& partial = state.partial[s];
        std::vector<std::uint32_t>& done = state.done[s];
        partial.assign(layouts[s].slot_count(), 0.0);
        done.assign(layouts[s].slot_count(), 0);
        if (!places.of_cell.empty()) {
            const member_place* of_cell = places.of_cell.data();
            for (std::size_t k = 0; k < touched.size(); ++k) {
                if (k + ahead < touched.size()) __builtin_prefetch(of_cell + touched[k + ahead]);
                const member_place place = of_cell[touched[k]];
                if (place.slot == no_index) continue;
                add_member(partial[place.slot], done[place.slot], place.ordinal, values[k]);
            }
        } else {
            // Both ascending.
            const std::vector<std::uint32_t>& members = places.member_cells;
            std::size_t m = 0;
            for (std::size_t k = 0; k < touched.size() && m < members.size(); ++k) {
                while (m < members.size() && members[m] < touched[k]) ++m;
                if (m == members.size() || members[m] != touched[k]) continue;
                const member_place place = places.of_member[m];
                add_member(partial[place.slot], done[place.slot], place.ordinal, values[k]);
            }
        }
        for (std::size_t slot = 0; slot < partial.size(); ++slot) {
            partial[slot] = replay_additions_of_minus_one(partial[slot],
                                                          places.slot_members[slot] - done[slot]);
        }
        bin_means_of(layouts[s], partial.data(), state.means);
        running_statistics& profile = statistics.profiles[s];
        if (profile.count == 0) profile = running_statistics(layouts[s].bin_count());
        add_observation(profile, state.means);
    }
}

}  // namespace

bool statistics_take_files_sparsely(const statistics_setup& setup) {
    const bool batches = setup.request.block_files > 1 || setup.request.groups;
    return (setup.request.errors || setup.request.profiles) && setup.files_per_pass == 1 &&
           !batches && !setup.window;
}

bool holds_every_kind_sparsely(const deferred_estimates& file) {
    return std::all_of(pair_kinds.begin(), pair_kinds.end(),
                       [&](pair_kind kind) { return file[kind] && file[kind]->sparse; });
}

sparse_statistics::sparse_statistics(run_statistics& statistics) : statistics_(statistics) {
    for (std::unique_ptr<map_state>& map : maps_) map = std::make_unique<map_state>();
}

sparse_statistics::~sparse_statistics() = default;

const sparse_statistics::shared_cells& sparse_statistics::cells_of_run() {
    std::call_once(shared_made_, [this] {
        const statistics_setup& setup = statistics_.setup;
        auto shared = std::make_unique<shared_cells>();
        const std::size_t cells = cells_of(setup);
        shared->sparse_files = !setup.request.errors || pairs_in_row_order(setup);
        if (setup.request.profiles) {
            const profile_layouts& layouts = layouts_of(setup);
            for (std::size_t s = 0; s < profile_kinds.size(); ++s) {
                const profile_layout& layout = layouts[s];
                profile_places& places = shared->profiles[s];
                // A profile of many members is looked up cell by cell; walking a smaller one's
                // members beside the touched cells costs less memory and no scattered reads.
                const bool by_cell = 16 * layout.members.size() > cells;
                if (by_cell) places.of_cell = scattered_array<member_place>(cells, member_place{});
                places.slot_members.assign(layout.slot_count(), 0);
                for (std::size_t k = 0; k < layout.members.size(); ++k) {
                    const profile_layout::member& member = layout.members[k];
                    const auto slot = static_cast<std::uint32_t>(4 * std::size_t{member.bin} +
                                                                 (layout.first_member + k) % 4);
                    const member_place place{slot, places.slot_members[slot]};
                    places.slot_members[slot] += 1;
                    if (by_cell) {
                        places.of_cell[member.cell] = place;
                    } else {
                        places.member_cells.push_back(member.cell);
                        places.of_member.push_back(place);
                    }
                }
            }
        }
        shared_ = std::move(shared);
    });
    return *shared_;
}

namespace {

// Whether a map keeps its owing values aside: where they are few beside the cells, the pass over
// them on every file costs far less than a pass over every cell.
bool keeps_owing_aside(const map_state& state, std::size_t cells) {
    return 4 * state.cells.index.size() <= cells;
}

void put_back_sums(const statistics_setup& setup, map_state& state, map_statistics& statistics) {
    if (!setup.request.errors) return;
    put_back(state.cells, statistics.cells);
    if (statistics.map.symmetrised) return;
    for (std::size_t axis = 0; axis < mirror_axes_of(statistics.map.kind); ++axis) {
        put_back(state.pairs[axis], statistics.mirror_differences[axis]);
    }
}

void take_sums_aside(const statistics_setup& setup, map_state& state, map_statistics& statistics) {
    if (!setup.request.errors) return;
    take_aside(state.cells, statistics.cells, untouched_estimate);
    if (statistics.map.symmetrised) return;
    for (std::size_t axis = 0; axis < mirror_axes_of(statistics.map.kind); ++axis) {
        take_aside(state.pairs[axis], statistics.mirror_differences[axis], untouched_difference);
    }
}

// From here on every file of the map is taken densely.
void leave_sparse_mode(const statistics_setup& setup, map_state& state,
                       map_statistics& statistics) {
    if (state.mode == map_mode::sparse) put_back_sums(setup, state, statistics);
    const std::size_t sparse_files = state.sparse_files;
    state = map_state{};
    state.mode = map_mode::dense;
    state.sparse_files = sparse_files;
}

// A file's estimate of the map's kind (null: none), added as add_files_to_map adds it.
void add_dense_file(const statistics_setup& setup, map_state& state, map_statistics& statistics,
                    const cell_map* estimate) {
    if (state.mode == map_mode::sparse) put_back_sums(setup, state, statistics);
    add_files_to_map(setup, statistics, {&estimate, 1});
    // A map whose first file is dense takes every file whole: a run that starts so is mostly
    // dense files, between which the sums would be put back and taken aside again.
    if (state.mode == map_mode::undecided) state.mode = map_mode::dense;
    if (state.mode == map_mode::dense) return;
    take_sums_aside(setup, state, statistics);
}

// A file whose kind is held as its touched cells.
void add_sparse_file(const statistics_setup& setup, const shared_cells& shared, map_state& state,
                     map_statistics& statistics, const deferred_kind& kind) {
    const std::size_t cells = cells_of(setup);
    const bool symmetrised = statistics.map.symmetrised;
    const bool mirrors = setup.request.errors && !symmetrised;
    const std::size_t axes = mirror_axes_of(statistics.map.kind);
    plain_touched(setup, kind, state);
    if (symmetrised) symmetrised_touched(setup, state);
    if (mirrors) touched_pairs(setup, axes, state);
    const std::span<const std::uint32_t> touched =
        symmetrised ? state.group_cells : state.plain_cells;
    const std::span<const double> values = symmetrised ? state.group_values : state.plain_estimates;
    const bool first = state.mode == map_mode::undecided;
    if (first && setup.request.errors) {
        // The first file gives every value its shift: the untouched value but where touched.
        statistics.cells = running_statistics(cells);
        std::fill(statistics.cells.shift.begin(), statistics.cells.shift.end(), untouched_estimate);
        for (std::size_t k = 0; k < touched.size(); ++k) {
            statistics.cells.shift[touched[k]] = values[k];
        }
        for (std::size_t axis = 0; mirrors && axis < axes; ++axis) {
            running_statistics& differences = statistics.mirror_differences[axis];
            differences = running_statistics(mirrors_of(setup)[axis].cell.size());
            for (std::size_t k = 0; k < state.touched_pairs[axis].size(); ++k) {
                differences.shift[state.touched_pairs[axis][k]] = state.differences[axis][k];
            }
        }
        take_sums_aside(setup, state, statistics);
    }
    if (first) state.mode = map_mode::sparse;
    if (setup.request.errors) {
        add_touched(state.cells, statistics.cells, touched, values);
        const double integral = integral_of_touched(touched, values, cells);
        add_observation(statistics.integral, {&integral, 1});
        for (std::size_t axis = 0; mirrors && axis < axes; ++axis) {
            add_touched(state.pairs[axis], statistics.mirror_differences[axis],
                        state.touched_pairs[axis], state.differences[axis]);
        }
    }
    if (setup.request.profiles) add_profiles(setup, shared, touched, values, state, statistics);
    if (first && !keeps_owing_aside(state, cells)) leave_sparse_mode(setup, state, statistics);
}

}  // namespace

void sparse_statistics::add_files(std::size_t part,
                                  std::span<const deferred_estimates* const> files) {
    const statistics_setup& setup = statistics_.setup;
    map_statistics& statistics = statistics_.maps[part];
    map_state& state = *maps_[part];
    for (const deferred_estimates* file : files) {
        const std::optional<deferred_kind>& kind = (*file)[statistics.map.kind];
        if (kind && kind->sparse && state.mode != map_mode::dense && cells_of_run().sparse_files) {
            add_sparse_file(setup, cells_of_run(), state, statistics, *kind);
            state.sparse_files += 1;
        } else {
            // The estimate made whole, in this thread's cache, where the statistics read it.
            cell_map& scratch = thread_scratch<cell_map, struct dense_statistics_file_tag>();
            add_dense_file(setup, state, statistics,
                           deferred_map(*file, statistics.map.kind, scratch, setup.N_x, setup.N_y));
        }
    }
}

void sparse_statistics::add_estimates(const configuration_estimates& estimates) {
    const statistics_setup& setup = statistics_.setup;
    for (std::size_t part = 0; part < maps_.size(); ++part) {
        map_statistics& statistics = statistics_.maps[part];
        const std::optional<cell_map>& estimate = estimates[statistics.map.kind];
        add_dense_file(setup, *maps_[part], statistics, estimate ? &*estimate : nullptr);
    }
}

std::size_t sparse_statistics::files_taken_sparsely(std::size_t part) const {
    return maps_[part]->sparse_files;
}

void sparse_statistics::settle() {
    for (std::size_t part = 0; part < maps_.size(); ++part) {
        map_state& state = *maps_[part];
        // Settled maps take no more files sparsely.
        leave_sparse_mode(statistics_.setup, state, statistics_.maps[part]);
    }
}

}  // namespace dislocorr
