#include "correlation/estimate.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/thread_scratch.hpp"
#include "correlation/replayed_sums.hpp"
#include "counting/pair_kernel.hpp"

namespace dislocorr {
namespace {

struct list_lengths {
    std::uint64_t first;
    std::uint64_t second;
};

// The lengths of the two lists a kind pairs: the product is the number of pairs the estimate is
// normalised by (n * n for a list with itself, although a dislocation is not its own pair).
list_lengths lengths_of(std::uint64_t n_plus, std::uint64_t n_minus, pair_kind kind) {
    switch (kind) {
        case pair_kind::pm:
            return {n_plus, n_minus};
        case pair_kind::mm:
            return {n_minus, n_minus};
        case pair_kind::pp:
            break;
    }
    return {n_plus, n_plus};
}

// Beyond this the table of estimates would cost more memory than it saves.
constexpr std::size_t largest_looked_up_count = std::size_t{1} << 16;

// Alike in type by their meaning: a cell's count, the cell count and the pair total, in the
// formula's order.
template <typename Count>
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
double cell_estimate(Count count, double cell_count, double pair_total) {
    double c = static_cast<double>(count);
    c = c * cell_count;
    c = c / pair_total;
    return c - 1.0;
}

// The counts a table of estimates covers: a few times the mean count of a cell and a margin, so
// that nearly every cell is looked up without a pass over the counts to find the largest.
std::uint64_t looked_up_counts(std::uint64_t pair_total, std::size_t cells) {
    const std::uint64_t mean = pair_total / cells;
    constexpr std::uint64_t margin = 64;
    if (mean > largest_looked_up_count) return mean;
    return 4 * mean + margin;
}

// How an estimate meets its cell: written into a new map, or added to a running sum.
enum class cell_write { store, add };

template <cell_write write>
void write_cell(double* cells, std::size_t cell, double value) {
    if constexpr (write == cell_write::add) {
        cells[cell] = value + cells[cell];
    } else {
        cells[cell] = value;
    }
}

// The cells [begin, end) from the table, a count beyond it computed in place.
template <cell_write write, typename Count>
void look_up_estimates_from(std::span<const Count> counts, std::size_t begin, std::size_t end,
                            std::span<const double> table, double cell_count, double pair_total,
                            double* cells) {
    for (std::size_t cell = begin; cell < end; ++cell) {
        const Count count = counts[cell];
        write_cell<write>(
            cells, cell,
            count < table.size() ? table[count] : cell_estimate(count, cell_count, pair_total));
    }
}

#if defined(__x86_64__) && !defined(DISLOCORR_FORCE_SCALAR_KERNEL)
// Four cells a vector, the estimates gathered from the table: the same values written with the
// same addition per lane, so the bits of look_up_estimates_from. A group of four with a count
// beyond the table goes through the scalar loop.
template <typename Count>
__attribute__((target("avx2"))) __m128i load_four_counts(const Count* counts) {
    if constexpr (std::is_same_v<Count, std::uint16_t>) {
        return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(counts)));
    } else {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts));
    }
}

template <cell_write write, typename Count>
__attribute__((target("avx2"))) void look_up_estimates_avx2(std::span<const Count> counts,
                                                            std::span<const double> table,
                                                            double cell_count, double pair_total,
                                                            double* cells) {
    const __m128i last = _mm_set1_epi32(static_cast<int>(table.size() - 1));
    const std::size_t whole = counts.size() - counts.size() % 4;
    for (std::size_t cell = 0; cell < whole; cell += 4) {
        const __m128i count = load_four_counts(&counts[cell]);
        // Unsigned: max(count, last) == last exactly when count <= last.
        const __m128i within = _mm_cmpeq_epi32(_mm_max_epu32(count, last), last);
        if (_mm_movemask_ps(_mm_castsi128_ps(within)) != 0xf) {
            look_up_estimates_from<write>(counts, cell, cell + 4, table, cell_count, pair_total,
                                          cells);
            continue;
        }
        __m256d value = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table.data(), count,
                                                 _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
        if constexpr (write == cell_write::add) {
            value = _mm256_add_pd(value, _mm256_loadu_pd(cells + cell));
        }
        _mm256_storeu_pd(cells + cell, value);
    }
    look_up_estimates_from<write>(counts, whole, counts.size(), table, cell_count, pair_total,
                                  cells);
}

#endif

// Every cell of counts, through the vector loop where it applies (32- or 16-bit counts, AVX2).
template <cell_write write, typename Count>
void look_up_estimates(std::span<const Count> counts, std::span<const double> table,
                       double cell_count, double pair_total, double* cells) {
#if defined(__x86_64__) && !defined(DISLOCORR_FORCE_SCALAR_KERNEL)
    if constexpr (std::is_same_v<Count, std::uint32_t> || std::is_same_v<Count, std::uint16_t>) {
        static const bool avx2 = __builtin_cpu_supports("avx2");
        if (avx2) {
            look_up_estimates_avx2<write>(counts, table, cell_count, pair_total, cells);
            return;
        }
    }
#endif
    look_up_estimates_from<write>(counts, 0, counts.size(), table, cell_count, pair_total, cells);
}

// Writes the estimate of every cell of counts into cells, in cell order. A cell's estimate depends
// on its count alone, and most counts are small numbers that many cells share, so when the counts
// near the mean are few beside the number of cells, each of their estimates is computed once and
// looked up, and a rarer larger count is computed in place: the same operations on the same
// values, so the same bits, for a fraction of the divisions.
// The size of the table of estimates for these counts, or 0 where each cell is computed.
std::size_t estimate_table_size(std::size_t cells, std::uint64_t n_a, std::uint64_t n_b) {
    const std::uint64_t table_size = looked_up_counts(n_a * n_b, cells);
    if (table_size > std::min<std::size_t>(cells / 2, largest_looked_up_count)) return 0;
    return static_cast<std::size_t>(table_size);
}

// Alike in type by their meaning: the table's size and the mesh's cell count.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void fill_estimate_table(std::vector<double>& table, std::size_t size, double cell_count,
                         double pair_total) {
    table.resize(size);
    for (std::size_t count = 0; count < size; ++count) {
        table[count] = cell_estimate(count, cell_count, pair_total);
    }
}

template <cell_write write, typename Count>
void write_cell_estimates(std::span<const Count> counts, std::uint64_t n_a, std::uint64_t n_b,
                          double* cells) {
    const double cell_count = static_cast<double>(counts.size());
    const double pair_total = static_cast<double>(n_a * n_b);
    if (counts.empty()) return;
    const std::size_t table_size = estimate_table_size(counts.size(), n_a, n_b);
    if (table_size == 0) {
        for (std::size_t cell = 0; cell < counts.size(); ++cell) {
            write_cell<write>(cells, cell, cell_estimate(counts[cell], cell_count, pair_total));
        }
        return;
    }
    std::vector<double>& estimate_of_count =
        thread_scratch<std::vector<double>, struct estimate_table_tag>();
    fill_estimate_table(estimate_of_count, table_size, cell_count, pair_total);
    look_up_estimates<write>(counts, std::span<const double>(estimate_of_count), cell_count,
                             pair_total, cells);
}

// Alike in type by their meaning: the mesh's extents and the two kinds' lengths.
template <typename Count>
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
cell_map estimate_of_counts(std::span<const Count> counts, int N_x, int N_y, std::uint64_t n_a,
                            std::uint64_t n_b) {
    cell_map estimate(N_x, N_y);
    write_cell_estimates<cell_write::store>(counts, n_a, n_b, estimate.cells.data());
    return estimate;
}

// The cell order and the operations of add_estimate_cells, without the map in between.
template <typename Count>
void add_estimate_of_counts(std::span<const Count> counts, std::uint64_t n_a, std::uint64_t n_b,
                            cell_map& sum) {
    write_cell_estimates<cell_write::add>(counts, n_a, n_b, sum.cells.data());
}

// The sparse counts of a kind's one block (none: no pairs) into counts, whose memory is reused.
void count_sparsely(const pair_block* block, const mesh_geometry& geometry, sparse_counts& counts) {
    if (block == nullptr) {
        counts.cells.clear();
        counts.counts.clear();
        return;
    }
    count_block_sparsely(*block, geometry, selected_kernel_isa(), counts);
}

// Counts each kind of the configuration on this thread with the selected kernel and hands its
// estimate on: take_counts(kind, 32-bit counts, lengths) for a kind whose pairs fit into one
// block, take_histogram(kind, histogram, lengths) for a larger one, and, unless take_sparse is
// null, take_sparse(kind, block, lengths) for a kind whose pairs reach few cells, which counts
// them with count_sparsely (null block: a kind without pairs).
template <typename TakeCounts, typename TakeHistogram, typename TakeSparse = std::nullptr_t>
void count_each_kind(const configuration_columns& columns, const mesh_geometry& geometry,
                     TakeCounts take_counts, TakeHistogram take_histogram,
                     TakeSparse take_sparse = nullptr) {
    const std::vector<kind_block> blocks = split_configuration(columns, largest_block_pairs);
    const std::size_t cells =
        static_cast<std::size_t>(geometry.x.N) * static_cast<std::size_t>(geometry.y.N);
    const kernel_isa isa = selected_kernel_isa();
    const pair_kernel kernel = kernel_for(isa);
    std::vector<std::uint32_t>& scratch =
        thread_scratch<std::vector<std::uint32_t>, struct kind_counts_tag>();
    for (const pair_kind kind : pair_kinds) {
        const list_lengths lengths = lengths_of(columns.plus.size(), columns.minus.size(), kind);
        if (lengths.first == 0 || lengths.second == 0) continue;
        const auto of_kind = [kind](const kind_block& block) { return block.kind == kind; };
        const auto first = std::find_if(blocks.begin(), blocks.end(), of_kind);
        const auto end = std::find_if_not(first, blocks.end(), of_kind);
        if constexpr (!std::is_same_v<TakeSparse, std::nullptr_t>) {
            if (end - first <= 1) {
                const std::uint64_t pairs =
                    first == end ? 0 : block_of(columns, *first).pair_count();
                if (counts_sparsely(pairs, cells)) {
                    const std::optional<pair_block> block =
                        first == end ? std::nullopt
                                     : std::optional<pair_block>(block_of(columns, *first));
                    take_sparse(kind, block ? &*block : nullptr, lengths);
                    continue;
                }
            }
        }
        if (end - first <= 1) {
            // One block, or none (a single entry paired with itself): 32-bit counts suffice.
            scratch.assign(cells, 0);
            if (first != end) {
                count_block_pairs(block_of(columns, *first), geometry, kernel, scratch.data());
            }
            take_counts(kind, std::span<const std::uint32_t>(scratch), lengths);
            continue;
        }
        pair_histogram histogram(geometry.x.N, geometry.y.N);
        for (auto block = first; block != end; ++block) {
            scratch.assign(cells, 0);
            count_block_pairs(block_of(columns, *block), geometry, kernel, scratch.data());
            add_counts(scratch, histogram);
        }
        take_histogram(kind, histogram, lengths);
    }
}

// The largest count of files a run of cells keeps apart; it is settled before it would pass it.
constexpr std::uint16_t most_owing_files = 0xffff;

// Starts a run's owing: every cell of it holds the files so far.
void begin_owing(std::size_t cell_begin, std::size_t cell_end, owed_additions& owed) {
    std::fill(owed.files_in_cell + cell_begin, owed.files_in_cell + cell_end, std::uint16_t{0});
    owed.files = 0;
    owed.owing = true;
}

// Alike in type by their meaning: the ends of a range of cells.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void settle_cells(double* sum, std::size_t cell_begin, std::size_t cell_end, owed_additions& owed) {
    if (!owed.owing) return;
    const std::uint16_t* files_in_cell = owed.files_in_cell;
    for (std::size_t cell = cell_begin; cell < cell_end; ++cell) {
        const unsigned steps = static_cast<unsigned>(owed.files - files_in_cell[cell]);
        if (steps != 0) sum[cell] = replay_additions_of_minus_one(sum[cell], steps);
    }
    owed.owing = false;
}

// One sparse file's cells of [its cursor, chunk_end) added after what each owes, as the run's
// file number `file`; moves the cursor past them.
// Alike in type by their meaning: the cursor into the counts and the end of the chunk.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void add_sparse_chunk(const deferred_kind& kind, std::size_t& cursor, std::size_t chunk_end,
                      unsigned file, double* sum, std::uint16_t* files_in_cell) {
    const sparse_counts& touched = *kind.sparse;
    const std::uint32_t* cells = touched.cells.data();
    const std::size_t end = touched.cells.size();
    // The cells are scattered over a map far larger than the nearest caches: their loads are
    // started well ahead, so that many are on their way at once.
    constexpr std::size_t ahead = 16;
    std::size_t k = cursor;
    for (; k < end && cells[k] < chunk_end; ++k) {
        if (k + ahead < end) {
            __builtin_prefetch(sum + cells[k + ahead], 1);
            __builtin_prefetch(files_in_cell + cells[k + ahead], 1);
        }
        const std::uint32_t cell = cells[k];
        const unsigned steps = file - files_in_cell[cell];
        const double value =
            steps == 0 ? sum[cell] : replay_additions_of_minus_one(sum[cell], steps);
        const std::uint32_t count = touched.counts[k];
        const double estimate = count < kind.table.size()
                                    ? kind.table[count]
                                    : cell_estimate(count, kind.cell_count, kind.pair_total);
        sum[cell] = estimate + value;
        files_in_cell[cell] = static_cast<std::uint16_t>(file + 1);
    }
    cursor = k;
}

// The cells of the chunk after the one being added, fetched into the core's cache in shares, one
// after each file added to the chunk, so that the fetches overlap the additions.
struct next_chunk_fetch {
    std::size_t begin;
    std::size_t end;
    std::size_t share;  // cells a file

    // Alike in type by their meaning: the chunk's ends and the files added to the chunk.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
    next_chunk_fetch(std::size_t chunk_begin, std::size_t chunk_end, std::size_t files)
        : begin(chunk_begin), end(chunk_end), share((chunk_end - chunk_begin) / files + 1) {}

    void fetch_share(const double* sum, const std::uint16_t* files_in_cell) {
        constexpr std::size_t sums_a_line = 64 / sizeof(double);
        constexpr std::size_t counts_a_line = 64 / sizeof(std::uint16_t);
        const std::size_t share_end = std::min(end, begin + share);
        for (std::size_t cell = begin; cell < share_end; cell += sums_a_line) {
            __builtin_prefetch(sum + cell, 1, 2);
        }
        for (std::size_t cell = begin; cell < share_end; cell += counts_a_line) {
            __builtin_prefetch(files_in_cell + cell, 1, 2);
        }
        begin = share_end;
    }
};

// Consecutive sparse files of one kind added to the cells [cell_begin, cell_end) in file order;
// the other cells of the run owe one more addition of -1.0 for each. The cells are taken a
// chunk at a time, every file's cells of a chunk after the other's, so that the chunk's sums
// stay in the core's cache for all the files instead of being fetched again for each.
void add_sparse_files(std::span<const deferred_kind* const> files, std::size_t cell_begin,
                      std::size_t cell_end, double* sum, owed_additions& owed) {
    if (owed.owing && owed.files + files.size() > most_owing_files) {
        settle_cells(sum, cell_begin, cell_end, owed);
    }
    if (!owed.owing) begin_owing(cell_begin, cell_end, owed);
    constexpr std::size_t most_files = 64;
    std::array<std::size_t, most_files> cursors{};
    for (std::size_t first = 0; first < files.size(); first += most_files) {
        const std::size_t count = std::min(most_files, files.size() - first);
        for (std::size_t f = 0; f < count; ++f) {
            const std::vector<std::uint32_t>& cells = files[first + f]->sparse->cells;
            cursors[f] = static_cast<std::size_t>(
                std::lower_bound(cells.begin(), cells.end(), cell_begin) - cells.begin());
        }
        // Ten bytes a cell: a chunk is a sixth of a core's own cache, or less.
        constexpr std::size_t chunk_cells = 8192;
        for (std::size_t chunk = cell_begin; chunk < cell_end; chunk += chunk_cells) {
            const std::size_t chunk_end = std::min(cell_end, chunk + chunk_cells);
            // The next chunk's sums and counts are fetched in order while this one is added, a
            // share after each file, instead of line by line in the touched cells' order.
            next_chunk_fetch next{chunk_end, std::min(cell_end, chunk_end + chunk_cells), count};
            for (std::size_t f = 0; f < count; ++f) {
                add_sparse_chunk(*files[first + f], cursors[f], chunk_end,
                                 owed.files + static_cast<unsigned>(f), sum, owed.files_in_cell);
                next.fetch_share(sum, owed.files_in_cell);
            }
        }
        owed.files = static_cast<std::uint16_t>(owed.files + count);
    }
}

// Alike in type by their meaning: the mesh's cell count and the two kinds' lengths.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
deferred_kind deferred_of_sparse(sparse_counts&& counts, std::size_t cells, std::uint64_t n_a,
                                 std::uint64_t n_b) {
    deferred_kind kind;
    kind.cell_count = static_cast<double>(cells);
    kind.pair_total = static_cast<double>(n_a * n_b);
    kind.sparse = std::move(counts);
    // A touched cell holds one pair or a few: their estimates are looked up, not divided out
    // again for every range of cells the file is added to.
    constexpr std::size_t looked_up_sparse_counts = 8;
    fill_estimate_table(kind.table, looked_up_sparse_counts, kind.cell_count, kind.pair_total);
    return kind;
}

}  // namespace

cell_map pair_estimate(const pair_histogram& histogram, std::uint64_t n_a, std::uint64_t n_b) {
    return estimate_of_counts(std::span<const std::uint64_t>(histogram.counts), histogram.N_x,
                              histogram.N_y, n_a, n_b);
}

configuration_estimates estimate_configuration(const configuration_histograms& histograms) {
    configuration_estimates estimates;
    for (const pair_kind kind : pair_kinds) {
        const list_lengths lengths = lengths_of(histograms.n_plus, histograms.n_minus, kind);
        if (lengths.first > 0 && lengths.second > 0) {
            estimates[kind] = pair_estimate(histograms.counts[kind], lengths.first, lengths.second);
        }
    }
    return estimates;
}

configuration_estimates estimate_configuration_columns(const configuration_columns& columns,
                                                       const mesh_geometry& geometry) {
    configuration_estimates estimates;
    count_each_kind(
        columns, geometry,
        [&](pair_kind kind, std::span<const std::uint32_t> counts, list_lengths lengths) {
            estimates[kind] = estimate_of_counts(counts, geometry.x.N, geometry.y.N, lengths.first,
                                                 lengths.second);
        },
        [&](pair_kind kind, const pair_histogram& histogram, list_lengths lengths) {
            estimates[kind] = pair_estimate(histogram, lengths.first, lengths.second);
        });
    return estimates;
}

void add_configuration_columns_estimates(const configuration_columns& columns,
                                         const mesh_geometry& geometry, per_kind<cell_map>& sums,
                                         owing_maps& owing) {
    per_kind<owed_additions>& owed = owing.owed;
    // The kinds added sparsely wait, with those of the files before, to be added together.
    deferred_estimates sparse_kinds;
    const std::size_t cells =
        static_cast<std::size_t>(geometry.x.N) * static_cast<std::size_t>(geometry.y.N);
    count_each_kind(
        columns, geometry,
        [&](pair_kind kind, std::span<const std::uint32_t> counts, list_lengths lengths) {
            add_waiting_files(sums, owing);
            settle_cells(sums[kind].cells.data(), 0, cells, owed[kind]);
            add_estimate_of_counts(counts, lengths.first, lengths.second, sums[kind]);
        },
        [&](pair_kind kind, const pair_histogram& histogram, list_lengths lengths) {
            add_waiting_files(sums, owing);
            settle_cells(sums[kind].cells.data(), 0, cells, owed[kind]);
            add_estimate_of_counts(std::span<const std::uint64_t>(histogram.counts), lengths.first,
                                   lengths.second, sums[kind]);
        },
        [&](pair_kind kind, const pair_block* block, list_lengths lengths) {
            // Into the memory of a file added before: fresh memory would be faulted in again.
            sparse_counts counts;
            if (!owing.spare.empty()) {
                counts = std::move(owing.spare.back());
                owing.spare.pop_back();
            }
            count_sparsely(block, geometry, counts);
            sparse_kinds[kind] =
                deferred_of_sparse(std::move(counts), cells, lengths.first, lengths.second);
        });
    if (std::none_of(pair_kinds.begin(), pair_kinds.end(),
                     [&](pair_kind kind) { return sparse_kinds[kind].has_value(); })) {
        return;
    }
    owing.waiting.push_back(std::move(sparse_kinds));
    if (owing.waiting.size() == most_waiting_files) add_waiting_files(sums, owing);
}

namespace {

// A kind's 32-bit counts as a deferred kind: 16-bit counts and their table where every count
// fits and a table applies, else the estimate map.
deferred_kind deferred_of_counts(std::span<const std::uint32_t> counts, int N_x, int N_y,
                                 std::uint64_t n_a, std::uint64_t n_b) {
    deferred_kind kind;
    const std::size_t table_size = estimate_table_size(counts.size(), n_a, n_b);
    if (table_size > 0) {
        // Whether any count needs more than 16 bits, then the narrowed copy made in one pass
        // (not zeroed first).
        std::uint32_t high_bits = 0;
        for (const std::uint32_t count : counts) high_bits |= count;
        if (high_bits <= 0xffff) {
            kind.counts.assign(counts.begin(), counts.end());
            kind.cell_count = static_cast<double>(counts.size());
            kind.pair_total = static_cast<double>(n_a * n_b);
            fill_estimate_table(kind.table, table_size, kind.cell_count, kind.pair_total);
            return kind;
        }
    }
    kind.map = estimate_of_counts(counts, N_x, N_y, n_a, n_b);
    return kind;
}

// The cells [begin, end) of a deferred kind's counts, written or added into cells[begin, end).
template <cell_write write>
void write_deferred_cells(const deferred_kind& kind, std::size_t begin, std::size_t end,
                          double* cells) {
    look_up_estimates<write>(
        std::span<const std::uint16_t>(kind.counts).subspan(begin, end - begin),
        std::span<const double>(kind.table), kind.cell_count, kind.pair_total, cells + begin);
}

// A dense kind's estimates added to [cell_begin, cell_end), after the run's owed additions.
void add_dense_cells(const deferred_kind& deferred, std::size_t cell_begin, std::size_t cell_end,
                     double* sum, owed_additions& owed) {
    settle_cells(sum, cell_begin, cell_end, owed);
    if (deferred.map) {
        const double* estimate = deferred.map->cells.data();
        for (std::size_t cell = cell_begin; cell < cell_end; ++cell) {
            sum[cell] = estimate[cell] + sum[cell];
        }
        return;
    }
    write_deferred_cells<cell_write::add>(deferred, cell_begin, cell_end, sum);
}

}  // namespace

bool counts_every_kind_sparsely(const configuration_columns& columns,
                                const mesh_geometry& geometry) {
    const std::vector<kind_block> blocks = split_configuration(columns, largest_block_pairs);
    const std::size_t cells =
        static_cast<std::size_t>(geometry.x.N) * static_cast<std::size_t>(geometry.y.N);
    for (const pair_kind kind : pair_kinds) {
        const list_lengths lengths = lengths_of(columns.plus.size(), columns.minus.size(), kind);
        if (lengths.first == 0 || lengths.second == 0) return false;
        const auto of_kind = [kind](const kind_block& block) { return block.kind == kind; };
        if (std::count_if(blocks.begin(), blocks.end(), of_kind) > 1) return false;
        const auto block = std::find_if(blocks.begin(), blocks.end(), of_kind);
        const std::uint64_t pairs =
            block == blocks.end() ? 0 : block_of(columns, *block).pair_count();
        if (!counts_sparsely(pairs, cells)) return false;
    }
    return true;
}

namespace {

// A file's kinds as deferred estimates, a kind whose pairs reach few cells counted by
// count_touched(block, counts) into the counts given.
template <typename CountTouched>
deferred_estimates deferred_estimates_of(const configuration_columns& columns,
                                         const mesh_geometry& geometry,
                                         CountTouched count_touched) {
    deferred_estimates estimates;
    const std::size_t cells =
        static_cast<std::size_t>(geometry.x.N) * static_cast<std::size_t>(geometry.y.N);
    count_each_kind(
        columns, geometry,
        [&](pair_kind kind, std::span<const std::uint32_t> counts, list_lengths lengths) {
            estimates[kind] = deferred_of_counts(counts, geometry.x.N, geometry.y.N, lengths.first,
                                                 lengths.second);
        },
        [&](pair_kind kind, const pair_histogram& histogram, list_lengths lengths) {
            deferred_kind deferred;
            deferred.map = pair_estimate(histogram, lengths.first, lengths.second);
            estimates[kind] = std::move(deferred);
        },
        [&](pair_kind kind, const pair_block* block, list_lengths lengths) {
            sparse_counts counts;
            count_touched(block, counts);
            estimates[kind] =
                deferred_of_sparse(std::move(counts), cells, lengths.first, lengths.second);
        });
    return estimates;
}

}  // namespace

deferred_estimates deferred_configuration_columns(const configuration_columns& columns,
                                                  const mesh_geometry& geometry) {
    return deferred_estimates_of(columns, geometry,
                                 [&geometry](const pair_block* block, sparse_counts& counts) {
                                     count_sparsely(block, geometry, counts);
                                 });
}

deferred_estimates deferred_configuration_columns(const configuration_columns& columns,
                                                  const mesh_geometry& geometry,
                                                  owing_maps& owing) {
    return deferred_estimates_of(
        columns, geometry, [&geometry, &owing](const pair_block* block, sparse_counts& counts) {
            // Into the memory of a file added before: fresh memory would be faulted in again.
            if (!owing.spare.empty()) {
                counts = std::move(owing.spare.back());
                owing.spare.pop_back();
            }
            count_sparsely(block, geometry, counts);
        });
}

void add_deferred_file(deferred_estimates&& file, per_kind<cell_map>& sums, owing_maps& owing) {
    const bool sparse = std::all_of(pair_kinds.begin(), pair_kinds.end(), [&](pair_kind kind) {
        return !file[kind] || file[kind]->sparse;
    });
    if (sparse) {
        owing.waiting.push_back(std::move(file));
        if (owing.waiting.size() == most_waiting_files) add_waiting_files(sums, owing);
        return;
    }
    add_waiting_files(sums, owing);
    const deferred_estimates* const one = &file;
    for (const pair_kind kind : pair_kinds) {
        add_deferred_files({&one, 1}, kind, 0, sums[kind].cells.size(), sums, owing.owed[kind]);
    }
}

deferred_estimates deferred_of(configuration_estimates&& estimates) {
    deferred_estimates deferred;
    for (const pair_kind kind : pair_kinds) {
        if (!estimates[kind]) continue;
        deferred_kind map;
        map.map = std::move(estimates[kind]);
        deferred[kind] = std::move(map);
    }
    return deferred;
}

void add_deferred_files(std::span<const deferred_estimates* const> files, pair_kind kind,
                        std::size_t cell_begin, std::size_t cell_end, per_kind<cell_map>& sums,
                        owed_additions& owed) {
    double* sum = sums[kind].cells.data();
    // Runs of sparse files are added together; a file without the kind adds nothing.
    constexpr std::size_t most_run = 64;
    std::array<const deferred_kind*, most_run> run{};
    std::size_t run_size = 0;
    const auto add_run = [&] {
        add_sparse_files(std::span<const deferred_kind* const>(run.data(), run_size), cell_begin,
                         cell_end, sum, owed);
        run_size = 0;
    };
    for (const deferred_estimates* file : files) {
        const std::optional<deferred_kind>& deferred = (*file)[kind];
        if (!deferred) continue;
        if (deferred->sparse) {
            run[run_size++] = &*deferred;
            if (run_size == most_run) add_run();
            continue;
        }
        if (run_size > 0) add_run();
        add_dense_cells(*deferred, cell_begin, cell_end, sum, owed);
    }
    if (run_size > 0) add_run();
}

void settle_owed_additions(cell_map& sum, std::size_t cell_begin, std::size_t cell_end,
                           owed_additions& owed) {
    settle_cells(sum.cells.data(), cell_begin, cell_end, owed);
}

owing_maps::owing_maps(std::size_t cells) {
    for (const pair_kind kind : pair_kinds) {
        files_in_cell[kind] = std::make_unique_for_overwrite<std::uint16_t[]>(cells);
        owed[kind].files_in_cell = files_in_cell[kind].get();
    }
}

void add_waiting_files(per_kind<cell_map>& sums, owing_maps& owing) {
    if (owing.waiting.empty()) return;
    std::vector<const deferred_estimates*> files;
    files.reserve(owing.waiting.size());
    for (const deferred_estimates& file : owing.waiting) files.push_back(&file);
    for (const pair_kind kind : pair_kinds) {
        add_deferred_files(files, kind, 0, sums[kind].cells.size(), sums, owing.owed[kind]);
    }
    for (deferred_estimates& file : owing.waiting) {
        for (const pair_kind kind : pair_kinds) {
            if (file[kind] && file[kind]->sparse)
                owing.spare.push_back(std::move(*file[kind]->sparse));
        }
    }
    owing.waiting.clear();
}

void settle_maps(per_kind<cell_map>& sums, owing_maps& owing) {
    add_waiting_files(sums, owing);
    for (const pair_kind kind : pair_kinds) {
        settle_owed_additions(sums[kind], 0, sums[kind].cells.size(), owing.owed[kind]);
    }
}

double deferred_cell_estimate(const deferred_kind& kind, std::size_t cell) {
    if (kind.sparse) {
        const std::vector<std::uint32_t>& cells = kind.sparse->cells;
        const auto at = std::lower_bound(cells.begin(), cells.end(), cell);
        if (at == cells.end() || *at != cell) return -1.0;
        return cell_estimate(kind.sparse->counts[static_cast<std::size_t>(at - cells.begin())],
                             kind.cell_count, kind.pair_total);
    }
    const std::uint16_t count = kind.counts[cell];
    return count < kind.table.size() ? kind.table[count]
                                     : cell_estimate(count, kind.cell_count, kind.pair_total);
}

const cell_map* deferred_map(const deferred_estimates& estimates, pair_kind kind, cell_map& scratch,
                             int N_x, int N_y) {
    const std::optional<deferred_kind>& deferred = estimates[kind];
    if (!deferred) return nullptr;
    if (deferred->map) return &*deferred->map;
    if (scratch.N_x != N_x || scratch.N_y != N_y) scratch = cell_map(N_x, N_y);
    if (deferred->sparse) {
        // An untouched cell's estimate: a count of zero's.
        const double untouched = cell_estimate(0, deferred->cell_count, deferred->pair_total);
        std::fill(scratch.cells.begin(), scratch.cells.end(), untouched);
        const sparse_counts& touched = *deferred->sparse;
        for (std::size_t k = 0; k < touched.cells.size(); ++k) {
            scratch.cells[touched.cells[k]] =
                cell_estimate(touched.counts[k], deferred->cell_count, deferred->pair_total);
        }
        return &scratch;
    }
    write_deferred_cells<cell_write::store>(*deferred, 0, deferred->counts.size(),
                                            scratch.cells.data());
    return &scratch;
}

// Alike in type by their meaning: the ends of a range of cells.
void deferred_cells(const deferred_estimates& estimates, pair_kind kind,
                    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
                    std::size_t begin, std::size_t end, double* out) {
    const std::optional<deferred_kind>& deferred = estimates[kind];
    if (!deferred) {
        std::fill(out, out + (end - begin), 0.0);
        return;
    }
    if (deferred->map) {
        const double* estimate = deferred->map->cells.data();
        std::copy(estimate + begin, estimate + end, out);
        return;
    }
    if (deferred->sparse) {
        const double untouched = cell_estimate(0, deferred->cell_count, deferred->pair_total);
        std::fill(out, out + (end - begin), untouched);
        const sparse_counts& touched = *deferred->sparse;
        const auto first = std::lower_bound(touched.cells.begin(), touched.cells.end(), begin);
        for (auto at = first; at != touched.cells.end() && *at < end; ++at) {
            const auto k = static_cast<std::size_t>(at - touched.cells.begin());
            out[*at - begin] =
                cell_estimate(touched.counts[k], deferred->cell_count, deferred->pair_total);
        }
        return;
    }
    look_up_estimates<cell_write::store>(
        std::span<const std::uint16_t>(deferred->counts).subspan(begin, end - begin),
        std::span<const double>(deferred->table), deferred->cell_count, deferred->pair_total, out);
}

// Alike in type by their meaning: the ends of a range of cells.
void add_estimate_cells(const configuration_estimates& estimates, pair_kind kind,
                        // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
                        std::size_t cell_begin, std::size_t cell_end, per_kind<cell_map>& sums) {
    if (!estimates[kind]) return;
    const double* estimate = estimates[kind]->cells.data();
    double* sum = sums[kind].cells.data();
    for (std::size_t cell = cell_begin; cell < cell_end; ++cell) {
        sum[cell] = estimate[cell] + sum[cell];
    }
}

void add_configuration_estimates(const configuration_estimates& estimates,
                                 per_kind<cell_map>& sums) {
    for (const pair_kind kind : pair_kinds) {
        add_estimate_cells(estimates, kind, 0, sums[kind].cells.size(), sums);
    }
}

configuration_estimates estimate_window_counts(const window_counts& counts, std::uint64_t n_plus,
                                               std::uint64_t n_minus, const mesh_window& window,
                                               const mesh_geometry& geometry) {
    // The whole mesh's cell count, as the whole-mesh estimate takes it from its histogram.
    const double cell_count = static_cast<double>(static_cast<std::size_t>(geometry.x.N) *
                                                  static_cast<std::size_t>(geometry.y.N));
    configuration_estimates estimates;
    for (const pair_kind kind : pair_kinds) {
        const list_lengths lengths = lengths_of(n_plus, n_minus, kind);
        if (lengths.first == 0 || lengths.second == 0) continue;
        const double pair_total = static_cast<double>(lengths.first * lengths.second);
        cell_map estimate(window.x.count, window.y.count);
        const std::vector<std::uint64_t>& kept = counts.counts[kind];
        for (std::size_t cell = 0; cell < kept.size(); ++cell) {
            estimate.cells[cell] = cell_estimate(kept[cell], cell_count, pair_total);
        }
        estimates[kind] = std::move(estimate);
    }
    return estimates;
}

double cell_estimate_of_count(std::uint64_t count, double cell_count, double pair_total) {
    return cell_estimate(count, cell_count, pair_total);
}

}  // namespace dislocorr
